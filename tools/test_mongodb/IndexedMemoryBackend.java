// mongo-java-server's in-memory backend with the test server's indexes: non-unique indexes
// that serve queries (mongo-java-server accepts and ignores them), unique indexes that serve
// a prefix of their fields too, and aggregations whose first stage ($match) such an index
// serves (see IndexedCollection).

import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DatabaseResolver;
import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.backend.memory.MemoryDatabase;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.oplog.Oplog;
import io.netty.channel.Channel;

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
                if (match != null && resolveCollection(name, false) instanceof IndexedCollection collection) {
                    collection.narrowNextScan(match);
                    try {
                        return super.handleCommand(channel, command, query, databaseResolver, oplog);
                    } finally {
                        collection.narrowNextScan(null);
                    }
                }
            }
            return super.handleCommand(channel, command, query, databaseResolver, oplog);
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
