// The documents of a collection in the order of a find's sort of keys ({"username": 1,
// "_id": 1}, {"timestamp": -1, "_id": -1}), as the scan returns them: by mongo-java-server's
// own comparison for that sort (DocumentComparator), ties in the order of their positions (the
// scan's sort is stable over the documents in that order). A find walks it from the first
// document its keyset bound lets match (KeysetBound) and stops at its limit
// (IndexedCollection), where the scan would match and sort every document for each page of a
// list. The collection keeps it up to date on every write (SortedViews): each entry holds a
// copy of its document's sort fields as the view last saw them, since an update changes the
// document in place before the collection hears of it. A view grouped by fields (an index's
// leading fields that a find asks one value of each: IndexedCollection) keeps such an order for
// each group of documents holding equal values there (by EqualityKeys.key, as the lookups file
// them), so that a find walks its group alone (a device's readings by time).

import de.bwaldvogel.mongo.backend.DocumentWithPosition;
import de.bwaldvogel.mongo.backend.Utils;
import de.bwaldvogel.mongo.backend.ValueComparator;
import de.bwaldvogel.mongo.bson.Document;

import java.util.ArrayList;
import java.util.Collection;
import java.util.Comparator;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.NavigableSet;
import java.util.TreeSet;
import java.util.function.IntFunction;
import java.util.stream.Stream;

final class SortedView {

    // A document's values of the sort's keys (each as the scan's comparison finds it in a copy of
    // the document's top-level fields they name) at a position; the probe sorts before every
    // entry whose first key equals its own.
    private record Entry(Object[] values, int position, boolean probe) {
    }

    // Where an entry is filed: its group's key, or null for a document outside every group; and
    // whether it holds an array or a sub-document at the first key.
    private record Filed(List<Object> group, Entry entry, boolean composite) {
    }

    private final List<String> groupBy;
    private final String firstKey;
    private final boolean ascending;
    private final String[] keys;
    private final Comparator<Entry> order;
    private final Map<List<Object>, NavigableSet<Entry>> groups = new HashMap<>();
    private final Map<Integer, Filed> byPosition = new HashMap<>();
    // How many documents hold an array or a sub-document at the first key: while none does,
    // where a document sorts against a bound is where the matcher's comparisons place it, and
    // the walk may skip those sorting before the bound.
    private int composites;
    // How many documents hold a value of no key (an array, a sub-document, another type) at a
    // field of `groupBy`: while one does, the matcher's equality may take it where no group
    // says, and no find walks the groups.
    private int ungrouped;

    // The order is the scan's for `orderBy` (mongo-java-server's DocumentComparator: each key in
    // turn, its value as Utils.getSubdocumentValueCollectionAware finds it, compared by
    // ValueComparator.asc() where the key's direction's intValue() is positive, else desc()),
    // with each entry's values found once as it is filed, not at every comparison (finding them
    // splits the key's path by a regular expression: a view of 100,000 readings took seconds).
    // `groupBy` the top-level fields (none: one group).
    SortedView(Document orderBy, List<String> groupBy, Stream<DocumentWithPosition<Integer>> documents) {
        this.groupBy = List.copyOf(groupBy);
        firstKey = orderBy.keySet().iterator().next();
        ascending = ((Number) orderBy.get(firstKey)).doubleValue() >= 0;
        keys = orderBy.keySet().toArray(new String[0]);
        ValueComparator[] directions = new ValueComparator[keys.length];
        for (int i = 0; i < keys.length; i++) {
            directions[i] = ((Number) orderBy.get(keys[i])).intValue() > 0 ? ValueComparator.asc() : ValueComparator.desc();
        }
        order = (a, b) -> {
            int first = directions[0].compare(a.values()[0], b.values()[0]);
            if (first != 0 || a.probe() || b.probe()) {
                return first != 0 ? first : Boolean.compare(b.probe(), a.probe());
            }
            for (int i = 1; i < directions.length; i++) {
                int next = directions[i].compare(a.values()[i], b.values()[i]);
                if (next != 0) {
                    return next;
                }
            }
            return Integer.compare(a.position(), b.position());
        };
        documents.forEach(each -> add(each.getDocument(), each.getPosition()));
    }

    // The values of the sort's keys in `fields` (a copy of a document's top-level fields, or a probe's).
    private Object[] valuesOf(Document fields) {
        Object[] values = new Object[keys.length];
        for (int i = 0; i < keys.length; i++) {
            values[i] = Utils.getSubdocumentValueCollectionAware(fields, keys[i]);
        }
        return values;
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
        remove(position);
        Document fields = new Document();
        for (String key : keys) {
            String field = key.split("\\.", 2)[0];
            if (document.containsKey(field)) {
                fields.put(field, document.get(field));
            }
        }
        fields = fields.cloneDeeply();
        Object first = fields.get(firstKey);
        boolean composite = first instanceof Collection<?> || first instanceof Document;
        Entry entry = new Entry(valuesOf(fields), position, false);
        List<Object> group = groupOf(document);
        if (group == UNGROUPED) {
            ungrouped++;
        } else if (group != null) {
            groups.computeIfAbsent(group, g -> new TreeSet<>(order)).add(entry);
        }
        byPosition.put(position, new Filed(group, entry, composite));
        if (composite) {
            composites++;
        }
    }

    void remove(int position) {
        Filed filed = byPosition.remove(position);
        if (filed == null) {
            return;
        }
        if (filed.group() == UNGROUPED) {
            ungrouped--;
        } else if (filed.group() != null) {
            NavigableSet<Entry> group = groups.get(filed.group());
            group.remove(filed.entry());
            if (group.isEmpty()) {
                groups.remove(filed.group());
            }
        }
        if (filed.composite()) {
            composites--;
        }
    }

    // The documents (`documentAt` a position) in the view's order from the first that `query`
    // can match, of the group of `fixed`'s values (`fixed` names the view's groupBy fields, each
    // a value the query asks alone); null while a document holds a value of no key there.
    Stream<Document> walk(Document query, Document fixed, IntFunction<Document> documentAt) {
        if (ungrouped > 0) {
            return null;
        }
        List<Object> key = new ArrayList<>();
        for (String field : groupBy) {
            key.add(EqualityKeys.key(fixed.get(field)));
        }
        NavigableSet<Entry> walk = groups.get(key);
        if (walk == null) {
            return Stream.empty();
        }
        Object bound = composites == 0 && !firstKey.contains(".") ? KeysetBound.of(query, firstKey, ascending) : null;
        if (bound != null) {
            walk = walk.tailSet(new Entry(valuesOf(new Document(firstKey, bound)), -1, true), true);
        }
        return walk.stream().map(entry -> documentAt.apply(entry.position()));
    }

    private static final List<Object> UNGROUPED = new ArrayList<>();

    // The key of `document`'s group: one EqualityKeys.key a groupBy field; null when one of
    // them is missing or null (no find asking a value of it can match), UNGROUPED when one holds
    // a value of no key.
    private List<Object> groupOf(Document document) {
        List<Object> key = new ArrayList<>(groupBy.size());
        for (String field : groupBy) {
            Object value = document.get(field);
            if (value == null) {
                return null;
            }
            Object fieldKey = EqualityKeys.key(value);
            if (fieldKey == null) {
                return UNGROUPED;
            }
            key.add(fieldKey);
        }
        return key;
    }
}
