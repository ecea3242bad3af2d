// A collection of the test server whose finds, counts, updates, deletes and aggregations
// take their candidate documents from an equality lookup of its indexes when one serves the
// query (the one serving the most leading fields). A query that mongo-java-server's own
// unique lookup serves (naming exactly the fields of a unique index) goes that way as
// before; any other query scans. Candidates come in the scan's order (by position, reversed
// for {$natural: -1}), and the query matcher decides on each, so the answers are those of
// the scan.

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.memory.MemoryCollection;
import de.bwaldvogel.mongo.bson.Document;

import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.stream.Stream;

final class IndexedCollection extends MemoryCollection {

    // The first stage ($match) of the aggregation this thread is about to run over this
    // collection: its next scan takes its candidates from a lookup serving it.
    private final ThreadLocal<Document> nextScanMatch = new ThreadLocal<>();

    IndexedCollection(MongoDatabase database, String collectionName, CollectionOptions options,
                      CursorRegistry cursorRegistry) {
        super(database, collectionName, options, cursorRegistry);
    }

    @Override
    protected QueryResult queryDocuments(Document query, Document orderBy, int numberToSkip, int limit, int batchSize,
                                         Document fieldSelector) {
        for (Index<Integer> index : getIndexes()) {
            if (index.canHandle(query)) {
                return super.queryDocuments(query, orderBy, numberToSkip, limit, batchSize, fieldSelector);
            }
        }
        List<Document> candidates = candidateDocuments(query, isNaturalDescending(orderBy));
        if (candidates == null) {
            return super.queryDocuments(query, orderBy, numberToSkip, limit, batchSize, fieldSelector);
        }
        return matchDocumentsFromStream(candidates.stream(), query, orderBy, numberToSkip, limit, batchSize,
            fieldSelector);
    }

    void narrowNextScan(Document match) {
        if (match == null) {
            nextScanMatch.remove();
        } else {
            nextScanMatch.set(match);
        }
    }

    @Override
    public Stream<Document> queryAllAsStream() {
        Document match = nextScanMatch.get();
        if (match != null) {
            nextScanMatch.remove();
            List<Document> candidates;
            synchronized (this) {
                candidates = candidateDocuments(match, false);
            }
            if (candidates != null) {
                return candidates.stream();
            }
        }
        return super.queryAllAsStream();
    }

    // The documents at the candidate positions of the lookup serving `query` best, or null
    // when none serves it.
    List<Document> candidateDocuments(Document query, boolean descending) {
        EqualityLookup best = null;
        int bestFields = 0;
        for (Index<Integer> index : getIndexes()) {
            if (index instanceof EqualityLookup lookup) {
                int fields = lookup.servedFields(query);
                if (fields > bestFields) {
                    best = lookup;
                    bestFields = fields;
                }
            }
        }
        if (best == null) {
            return null;
        }
        int[] positions = best.candidates(query);
        List<Document> documents = new ArrayList<>(positions.length);
        for (int i = 0; i < positions.length; i++) {
            documents.add(getDocument(positions[descending ? positions.length - 1 - i : i]));
        }
        documents.removeIf(Objects::isNull);
        return documents;
    }
}
