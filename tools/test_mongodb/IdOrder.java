// The positions of a collection's documents in the order of their "_id", as a find sorted by
// "_id" returns them (mongo-java-server's own comparison of values): kept by the unique index
// on "_id" (UniquePrefixIndex), so that such a find walks from the first "_id" its query can
// match and stops at its limit (IndexedCollection), as MongoDB's "_id" index serves it, where
// the scan would match and sort every document for each page of a list.

import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.backend.ValueComparator;
import de.bwaldvogel.mongo.bson.Document;

import java.util.List;
import java.util.NavigableMap;
import java.util.TreeMap;

final class IdOrder {

    private final TreeMap<Object, Integer> positions = new TreeMap<>(ValueComparator.asc());

    static boolean serves(List<IndexKey> keys) {
        return keys.size() == 1 && keys.get(0).getKey().equals("_id");
    }

    void add(Document document, Integer position) {
        if (document.containsKey("_id")) {
            positions.put(document.get("_id"), position);
        }
    }

    void remove(Document document) {
        if (document.containsKey("_id")) {
            positions.remove(document.get("_id"));
        }
    }

    void clear() {
        positions.clear();
    }

    NavigableMap<Object, Integer> positions() {
        return positions;
    }
}
