// A collection of the test server whose finds, counts, updates, deletes and aggregations
// take their candidate documents from an equality lookup of its indexes when one serves the
// query (the one serving the most leading fields). A query that mongo-java-server's own
// unique lookup serves (naming exactly the fields of a unique index) goes that way as
// before. A find that no lookup serves, sorted by "_id" alone, walks the documents in that
// order from the first its conditions on "_id" let match, and stops at its limit; any other
// query scans. Candidates come in the scan's order (by position, reversed for
// {$natural: -1}) or the sort's, and the query matcher decides on each, so the answers are
// those of the scan. A find sorted by other keys walks the documents in its sort's order
// (SortedView) from the first its keyset bound lets match (KeysetBound) and stops at its
// limit; one that also asks one plain value of each of an index's leading fields (a device's
// readings by time) walks the documents holding those values alone, in a view grouped by those
// fields, from its bound, and stops at its limit, in place of sorting every document holding
// them.

import de.bwaldvogel.mongo.MongoDatabase;
import de.bwaldvogel.mongo.backend.CollectionOptions;
import de.bwaldvogel.mongo.backend.CursorRegistry;
import de.bwaldvogel.mongo.backend.DocumentWithPosition;
import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.backend.QueryResult;
import de.bwaldvogel.mongo.backend.memory.MemoryCollection;
import de.bwaldvogel.mongo.bson.Document;

import java.util.ArrayList;
import java.util.List;
import java.util.NavigableMap;
import java.util.Objects;
import java.util.stream.IntStream;
import java.util.stream.Stream;

final class IndexedCollection extends MemoryCollection {

    // The first stage ($match) of the aggregation this thread is about to run over this
    // collection: its next scan takes its candidates from a lookup serving it.
    private final ThreadLocal<Document> nextScanMatch = new ThreadLocal<>();
    private final SortedViews sortedViews = new SortedViews();
    // How many slots the library's list of documents has: one past the highest position
    // given (it never shrinks).
    private int slots;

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
        Stream<Document> onPrefix = onEqualPrefix(query, orderBy);
        if (onPrefix != null) {
            return matchDocumentsFromStream(query, onPrefix, numberToSkip, limit, batchSize, null, fieldSelector);
        }
        List<Document> candidates = candidateDocuments(query, isNaturalDescending(orderBy));
        if (candidates == null) {
            Stream<Document> inIdOrder = inIdOrder(query, orderBy);
            if (inIdOrder != null) {
                return matchDocumentsFromStream(query, inIdOrder, numberToSkip, limit, batchSize, null, fieldSelector);
            }
            Stream<Document> inSortOrder = inSortOrder(query, orderBy);
            if (inSortOrder != null) {
                return matchDocumentsFromStream(query, inSortOrder, numberToSkip, limit, batchSize, null, fieldSelector);
            }
            return super.queryDocuments(query, orderBy, numberToSkip, limit, batchSize, fieldSelector);
        }
        return matchDocumentsFromStream(candidates.stream(), query, orderBy, numberToSkip, limit, batchSize,
            fieldSelector);
    }

    // For a find sorted by keys that asks one value of each leading field of an index (as many
    // as the best index has; none the sort names), the documents holding those values in the
    // sort's order, from the first its keyset bound lets match: a walk of their group in the
    // sorted view grouped by those fields. Null when no index has such a prefix, or the view
    // cannot walk it.
    Stream<Document> onEqualPrefix(Document query, Document orderBy) {
        if (!SortedView.serves(orderBy)) {
            return null;
        }
        Document fixed = new Document();
        for (Index<Integer> index : getIndexes()) {
            if (index instanceof EqualityLookup lookup) {
                Document prefix = lookup.equalityKeys().fixedPrefix(query, orderBy);
                if (prefix.size() > fixed.size()) {
                    fixed = prefix;
                }
            }
        }
        if (fixed.isEmpty()) {
            return null;
        }
        List<String> groupBy = new ArrayList<>(fixed.keySet());
        SortedView view = sortedViews.get(new Document("$groupBy", groupBy).append("$sort", orderBy),
            () -> new SortedView(orderBy, groupBy, streamAllDocumentsWithPosition()));
        return view.walk(query, fixed, this::getDocument);
    }

    // For a find sorted by keys, the documents in the sort's order, from the first its keyset
    // bound lets match: a walk of the collection's sorted view. Null when `orderBy` is no sort
    // of keys, or the view cannot walk it.
    Stream<Document> inSortOrder(Document query, Document orderBy) {
        if (!SortedView.serves(orderBy)) {
            return null;
        }
        SortedView view = sortedViews.get(orderBy,
            () -> new SortedView(orderBy, List.of(), streamAllDocumentsWithPosition()));
        return view.walk(query, new Document(), this::getDocument);
    }

    // The documents in the order of "_id", from the first that `query` lets match by its bound
    // on "_id" (IdBound), when `orderBy` is "_id" alone; null for any other order. Read lazily
    // under the collection's lock, which the query holds: the matcher takes them one by one
    // until the find's limit.
    private Stream<Document> inIdOrder(Document query, Document orderBy) {
        if (orderBy == null || orderBy.size() != 1 || !(orderBy.get("_id") instanceof Number direction)) {
            return null;
        }
        NavigableMap<Object, Integer> byId = null;
        for (Index<Integer> index : getIndexes()) {
            if (index instanceof UniquePrefixIndex unique && unique.positionsById() != null) {
                byId = unique.positionsById();
            }
        }
        if (byId == null) {
            return null;
        }
        boolean ascending = direction.doubleValue() >= 0;
        NavigableMap<Object, Integer> walk = ascending ? byId : byId.descendingMap();
        IdBound bound = IdBound.of(query, ascending);
        if (bound != null) {
            walk = walk.tailMap(bound.value(), bound.inclusive());
        }
        return walk.values().stream().map(this::getDocument).filter(Objects::nonNull);
    }

    // Every write keeps the sorted views up to date.
    @Override
    protected Integer addDocumentInternal(Document document) {
        Integer position = super.addDocumentInternal(document);
        slots = Math.max(slots, position + 1);
        sortedViews.stored(document, position);
        return position;
    }

    // The stored documents with their positions, in order of position: the slots holding one
    // (a removed document's slot holds none until a new document takes it). The library's own
    // asks its linked list of free slots about every position, so that after 20,000 deletions
    // (the archive statuses' rebuild deleting the stale ones) each pass over the collection
    // took seconds.
    @Override
    protected Stream<DocumentWithPosition<Integer>> streamAllDocumentsWithPosition() {
        return IntStream.range(0, slots).mapToObj(position -> {
            Document document = getDocument(position);
            return document == null ? null : new DocumentWithPosition<>(document, position);
        }).filter(Objects::nonNull);
    }

    @Override
    protected void removeDocument(Integer position) {
        sortedViews.removed(position);
        super.removeDocument(position);
    }

    @Override
    protected void handleUpdate(Integer position, Document oldDocument, Document newDocument) {
        super.handleUpdate(position, oldDocument, newDocument);
        sortedViews.stored(newDocument, position);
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
