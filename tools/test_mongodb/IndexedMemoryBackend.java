// mongo-java-server's in-memory backend with the test server's indexes: non-unique indexes
// that serve queries (mongo-java-server accepts and ignores them), unique indexes that serve
// a prefix of their fields too, aggregations whose first stage ($match) such an index
// serves (see IndexedCollection), $unwind stages that copy a document shallowly for each
// element (see ShallowUnwind), and the expression $dateFromString (see DateFromStringStage).

import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DatabaseResolver;
import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.backend.aggregation.Aggregation;
import de.bwaldvogel.mongo.backend.aggregation.stage.AggregationStage;
import de.bwaldvogel.mongo.backend.aggregation.stage.UnwindStage;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.backend.memory.MemoryDatabase;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;
import de.bwaldvogel.mongo.oplog.Oplog;
import io.netty.channel.Channel;

import java.util.Iterator;
import java.util.List;

public class IndexedMemoryBackend extends MemoryBackend {

    @Override
    public MemoryDatabase openOrCreateDatabase(String databaseName) {
        return new Database(databaseName, getCursorRegistry());
    }

    static final class Database extends MemoryDatabase {

        Database(String databaseName, CursorRegistry cursorRegistry) {
            super(databaseName, cursorRegistry);
        }

        @Override
        protected IndexedCollection openOrCreateCollection(String collectionName, CollectionOptions options) {
            return new IndexedCollection(this, collectionName, options, cursorRegistry);
        }

        @Override
        protected Index<Integer> openOrCreateUniqueIndex(String collectionName, String indexName, List<IndexKey> keys,
                                                         boolean sparse) {
            return new UniquePrefixIndex(indexName, keys, sparse);
        }

        @Override
        protected Index<Integer> openOrCreateSecondaryIndex(String collectionName, String indexName,
                                                            List<IndexKey> keys, boolean sparse) {
            return new SecondaryIndex(indexName, keys);
        }

        @Override
        public Document handleCommand(Channel channel, String command, Document query,
                                      DatabaseResolver databaseResolver, Oplog oplog) {
            if (command.equalsIgnoreCase("aggregate") && query.get(command) instanceof String name) {
                Document match = firstMatch(query.get("pipeline"));
                IndexedCollection narrowed = match != null
                    && resolveCollection(name, false) instanceof IndexedCollection collection ? collection : null;
                if (narrowed != null) {
                    narrowed.narrowNextScan(match);
                }
                try {
                    Document unwound = aggregateWithOwnStages(name, query, databaseResolver, oplog);
                    return unwound != null ? unwound
                                           : super.handleCommand(channel, command, query, databaseResolver, oplog);
                } finally {
                    if (narrowed != null) {
                        narrowed.narrowNextScan(null);
                    }
                }
            }
            return super.handleCommand(channel, command, query, databaseResolver, oplog);
        }

        // The reply to an aggregation with $unwind stages, each served by ShallowUnwind, or
        // with $dateFromString, served by DateFromStringStage, as mongo-java-server gives it
        // otherwise; null for one without them or on a change stream.
        private Document aggregateWithOwnStages(String name, Document query, DatabaseResolver databaseResolver,
                                                     Oplog oplog) {
            List<Document> stages = Aggregation.parse(query.get("pipeline"));
            if (stages.isEmpty() || stages.get(0).containsKey("$changeStream")) {
                return null;
            }
            List<Object> unwinds = stages.stream().filter(stage -> stage.containsKey("$unwind"))
                .map(stage -> stage.get("$unwind")).toList();
            DateFromStringStage.Rewrite dates = DateFromStringStage.rewrite(stages);
            if (unwinds.isEmpty() && !dates.any()) {
                return null;
            }
            Aggregation aggregation = Aggregation.fromPipeline(dates.stages(), databaseResolver, this,
                resolveCollection(name, false), oplog);
            aggregation.validate(query);
            List<AggregationStage> planned = aggregation.getStages();
            if (dates.any()) {
                if (planned.size() != stages.size()) {
                    throw new MongoServerError(238, "NotImplemented",
                        "the test server does not evaluate $dateFromString in this pipeline");
                }
                for (int i = 0; i < planned.size(); i++) {
                    if (!dates.uses().get(i).isEmpty()) {
                        planned.set(i, new DateFromStringStage(planned.get(i), dates.uses().get(i)));
                    }
                }
            }
            if (planned.stream().filter(UnwindStage.class::isInstance).count() != unwinds.size()) {
                if (!dates.any()) {
                    return null;
                }
            } else {
                Iterator<Object> unwind = unwinds.iterator();
                planned.replaceAll(stage -> stage instanceof UnwindStage ? new ShallowUnwind(unwind.next()) : stage);
            }
            Document cursor = new Document("id", 0L).append("ns", getFullCollectionNamespace(name))
                .append("firstBatch", aggregation.computeResult());
            return new Document("cursor", cursor).append("ok", 1.0);
        }

        private static Document firstMatch(Object pipeline) {
            if (pipeline instanceof List<?> stages && !stages.isEmpty() && stages.get(0) instanceof Document first
                    && first.size() == 1 && first.get("$match") instanceof Document match) {
                return match;
            }
            return null;
        }
    }
}
