// The documents of a collection in the order of a find's sort of keys ({"username": 1,
// "_id": 1}, {"timestamp": -1, "_id": -1}), as the scan returns them: by mongo-java-server's
// own comparison for that sort (DocumentComparator), ties in the order of their positions (the
// scan's sort is stable over the documents in that order). A find walks it from the first
// document its keyset bound lets match (KeysetBound) and stops at its limit
// (IndexedCollection), where the scan would match and sort every document for each page of a
// list. The collection keeps it up to date on every write (SortedViews): each entry holds a
// copy of its document's sort fields as the view last saw them, since an update changes the
// document in place before the collection hears of it. A find that asks one value of each of the
// view's leading keys (an index's fields its sort does not name, placed before the sort's keys:
// IndexedCollection) walks only the documents holding those values, from its keyset bound on.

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

    // A document's sort fields (the top-level fields the sort's keys name) at a position; a probe
    // (lead > 0) holds values of the first `lead` keys and sorts before every entry equal to it
    // on those.
    private record Entry(Document keys, int position, int lead) {
    }

    private final Document orderBy;
    private final String[] keyNames;
    private final boolean[] ascending;
    // leading[i]: the comparison of the first i keys.
    private final DocumentComparator[] leading;
    private final NavigableSet<Entry> entries;
    private final Map<Integer, Entry> byPosition = new HashMap<>();
    // How many documents hold an array or a sub-document at each key: while none does at the
    // keys a walk bounds, where a document sorts against the bound is where the matcher's
    // comparisons place it, and the walk may skip those sorting before it.
    private final int[] composites;

    // `comparator` is the scan's for `orderBy`.
    SortedView(Document orderBy, DocumentComparator comparator, Stream<DocumentWithPosition<Integer>> documents) {
        this.orderBy = orderBy.cloneDeeply();
        keyNames = orderBy.keySet().toArray(new String[0]);
        ascending = new boolean[keyNames.length];
        leading = new DocumentComparator[keyNames.length + 1];
        composites = new int[keyNames.length];
        Document first = new Document();
        for (int i = 0; i < keyNames.length; i++) {
            ascending[i] = ((Number) orderBy.get(keyNames[i])).doubleValue() >= 0;
            first.put(keyNames[i], orderBy.get(keyNames[i]));
            leading[i + 1] = new DocumentComparator(first.cloneDeeply());
        }
        entries = new TreeSet<>((a, b) -> {
            int lead = Math.max(a.lead(), b.lead());
            if (lead > 0) {
                int order = leading[lead].compare(a.keys(), b.keys());
                return order != 0 ? order : Integer.compare(b.lead(), a.lead());
            }
            int order = comparator.compare(a.keys(), b.keys());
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
        Entry entry = new Entry(keys.cloneDeeply(), position, 0);
        remove(position);
        entries.add(entry);
        byPosition.put(position, entry);
        count(entry, 1);
    }

    void remove(int position) {
        Entry entry = byPosition.remove(position);
        if (entry != null) {
            entries.remove(entry);
            count(entry, -1);
        }
    }

    // The documents (`documentAt` a position) in the view's order from the first that `query`
    // can match.
    Stream<Document> walk(Document query, IntFunction<Document> documentAt) {
        return walk(query, new Document(), documentAt);
    }

    // The documents holding `fixed`'s values at the view's leading keys (`fixed` names them in
    // order, each a scalar the matcher's equality and the view's order agree on), in the view's
    // order from the first that `query` can match; null when a document holds an array or a
    // sub-document at one of those keys (the matcher's equality may then take it elsewhere).
    Stream<Document> walk(Document query, Document fixed, IntFunction<Document> documentAt) {
        int lead = fixed.size();
        for (int i = 0; i < lead; i++) {
            if (composites[i] > 0) {
                return null;
            }
        }
        Document probe = fixed.cloneDeeply();
        if (lead < keyNames.length && composites[lead] == 0 && !keyNames[lead].contains(".")) {
            Object bound = KeysetBound.of(query, keyNames[lead], ascending[lead]);
            if (bound != null) {
                probe.put(keyNames[lead], bound);
            }
        }
        NavigableSet<Entry> walk = entries;
        if (!probe.isEmpty()) {
            walk = entries.tailSet(new Entry(probe, -1, probe.size()), true);
        }
        Stream<Entry> inOrder = walk.stream();
        if (lead > 0) {
            inOrder = inOrder.takeWhile(entry -> leading[lead].compare(entry.keys(), fixed) == 0);
        }
        return inOrder.map(entry -> documentAt.apply(entry.position()));
    }

    private void count(Entry entry, int by) {
        for (int i = 0; i < keyNames.length; i++) {
            Object value = entry.keys().get(keyNames[i].split("\\.", 2)[0]);
            if (value instanceof Collection<?> || value instanceof Document) {
                composites[i] += by;
            }
        }
    }
}
