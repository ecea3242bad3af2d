// The documents of a collection in the order of a find's sort of keys ({"username": 1,
// "_id": 1}, {"timestamp": -1, "_id": -1}), as the scan returns them: sorted by
// mongo-java-server's own comparison for that sort (DocumentComparator), ties in the order of
// their positions (the scan's sort is stable over the documents in that order). A find walks
// it from the first document its keyset bound lets match (KeysetBound) and stops at its limit
// (IndexedCollection), where the scan would match and sort every document for each page of a
// list. A view is the state of its collection when it was built: the collection drops its
// views on every write (SortedViews).

import de.bwaldvogel.mongo.backend.DocumentComparator;
import de.bwaldvogel.mongo.backend.DocumentWithPosition;
import de.bwaldvogel.mongo.bson.Document;

import java.util.Arrays;
import java.util.Collection;
import java.util.stream.Stream;

final class SortedView {

    private final Document[] documents;
    private final String firstKey;
    private final DocumentComparator byFirstKey;
    private final boolean ascending;
    // Whether every document holds a scalar (or nothing) at the first key: then where it sorts
    // against a bound is where the matcher's comparisons place it, and the walk may skip those
    // sorting before the bound.
    private final boolean scalarFirstKey;

    // `comparator` is the scan's for `orderBy`; `documents` in the order of their positions.
    SortedView(Document orderBy, DocumentComparator comparator, Stream<DocumentWithPosition<Integer>> documents) {
        this.documents = documents.map(DocumentWithPosition::getDocument).toArray(Document[]::new);
        Arrays.sort(this.documents, comparator);  // stable, as the scan's sort
        firstKey = orderBy.keySet().iterator().next();
        byFirstKey = new DocumentComparator(new Document(firstKey, orderBy.get(firstKey)));
        ascending = ((Number) orderBy.get(firstKey)).doubleValue() >= 0;
        scalarFirstKey = !firstKey.contains(".") && Arrays.stream(this.documents)
            .map(document -> document.get(firstKey)).noneMatch(SortedView::composite);
    }

    // Whether `orderBy` is a sort of keys this view serves: field names with a direction each.
    static boolean serves(Document orderBy) {
        if (orderBy == null || orderBy.isEmpty()) {
            return false;
        }
        for (String key : orderBy.keySet()) {
            if (key.startsWith("$") || !(orderBy.get(key) instanceof Number)) {
                return false;
            }
        }
        return true;
    }

    // The documents in the view's order from the first that `query` can match.
    Stream<Document> walk(Document query) {
        int from = 0;
        Object bound = scalarFirstKey ? KeysetBound.of(query, firstKey, ascending) : null;
        if (bound != null) {
            from = firstFrom(new Document(firstKey, bound));
        }
        return Arrays.stream(documents, from, documents.length);
    }

    // The first position in the view whose first key sorts at or past `probe`'s.
    private int firstFrom(Document probe) {
        int low = 0;
        int high = documents.length;
        while (low < high) {
            int middle = (low + high) >>> 1;
            if (byFirstKey.compare(documents[middle], probe) < 0) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }

    private static boolean composite(Object value) {
        return value instanceof Collection<?> || value instanceof Document;
    }
}
