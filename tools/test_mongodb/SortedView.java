// The documents of a collection in the order of a find's sort of keys ({"username": 1,
// "_id": 1}, {"timestamp": -1, "_id": -1}), as the scan returns them: by mongo-java-server's
// own comparison for that sort (DocumentComparator), ties in the order of their positions (the
// scan's sort is stable over the documents in that order). A find walks it from the first
// document its keyset bound lets match (KeysetBound) and stops at its limit
// (IndexedCollection), where the scan would match and sort every document for each page of a
// list. The collection keeps it up to date on every write (SortedViews): each entry holds a
// copy of its document's sort fields as the view last saw them, since an update changes the
// document in place before the collection hears of it.

import de.bwaldvogel.mongo.backend.DocumentComparator;
import de.bwaldvogel.mongo.backend.DocumentWithPosition;
import de.bwaldvogel.mongo.bson.Document;

import java.util.Collection;
import java.util.HashMap;
import java.util.Map;
import java.util.NavigableSet;
import java.util.TreeSet;
import java.util.function.IntFunction;
import java.util.stream.Stream;

final class SortedView {

    // A document's sort fields (the top-level fields the sort's keys name) at a position; the
    // probe sorts before every entry whose first key equals its own.
    private record Entry(Document keys, int position, boolean probe) {
    }

    private final Document orderBy;
    private final String firstKey;
    private final boolean ascending;
    private final NavigableSet<Entry> entries;
    private final Map<Integer, Entry> byPosition = new HashMap<>();
    // How many documents hold an array or a sub-document at the first key: while none does,
    // where a document sorts against a bound is where the matcher's comparisons place it, and
    // the walk may skip those sorting before the bound.
    private int composites;

    // `comparator` is the scan's for `orderBy`.
    SortedView(Document orderBy, DocumentComparator comparator, Stream<DocumentWithPosition<Integer>> documents) {
        this.orderBy = orderBy.cloneDeeply();
        firstKey = orderBy.keySet().iterator().next();
        ascending = ((Number) orderBy.get(firstKey)).doubleValue() >= 0;
        DocumentComparator byFirstKey = new DocumentComparator(new Document(firstKey, orderBy.get(firstKey)));
        entries = new TreeSet<>((a, b) -> {
            int order = byFirstKey.compare(a.keys(), b.keys());
            if (order != 0 || a.probe() || b.probe()) {
                return order != 0 ? order : Boolean.compare(b.probe(), a.probe());
            }
            order = comparator.compare(a.keys(), b.keys());
            return order != 0 ? order : Integer.compare(a.position(), b.position());
        });
        documents.forEach(each -> add(each.getDocument(), each.getPosition()));
    }

    // Whether `orderBy` is a sort of keys such a view serves: field names with a direction each.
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

    void add(Document document, int position) {
        Document keys = new Document();
        for (String key : orderBy.keySet()) {
            String field = key.split("\\.", 2)[0];
            if (document.containsKey(field)) {
                keys.put(field, document.get(field));
            }
        }
        Entry entry = new Entry(keys.cloneDeeply(), position, false);
        remove(position);
        entries.add(entry);
        byPosition.put(position, entry);
        if (composite(entry)) {
            composites++;
        }
    }

    void remove(int position) {
        Entry entry = byPosition.remove(position);
        if (entry != null) {
            entries.remove(entry);
            if (composite(entry)) {
                composites--;
            }
        }
    }

    // The documents (`documentAt` a position) in the view's order from the first that `query`
    // can match.
    Stream<Document> walk(Document query, IntFunction<Document> documentAt) {
        Object bound = composites == 0 && !firstKey.contains(".") ? KeysetBound.of(query, firstKey, ascending) : null;
        NavigableSet<Entry> walk = entries;
        if (bound != null) {
            walk = entries.tailSet(new Entry(new Document(firstKey, bound), -1, true), true);
        }
        return walk.stream().map(entry -> documentAt.apply(entry.position()));
    }

    private boolean composite(Entry entry) {
        Object value = entry.keys().get(firstKey);
        return value instanceof Collection<?> || value instanceof Document;
    }
}
