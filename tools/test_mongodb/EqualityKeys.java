// The equality lookup that the test server's indexes keep beside mongo-java-server's own.
//
// For an index on the fields f1..fk, a document is filed, for every prefix length L, under
// the values of f1..fL (a position set per distinct tuple). A query that asks for plain
// values (a scalar, {$eq: scalar} or {$in: [scalars]}) of f1..fL, at the top level or inside
// $and, gets as candidates the positions filed under those tuples. The candidates only
// narrow the documents: the query matcher still decides on each one, so a key needs only
// to give equal keys to values that the matcher takes as equal; different values sharing a
// key cost one more candidate, never a wrong answer.
//
// What is not filed by value:
//  - a document where one of f1..fL is an array, a sub-document, or a value of a type the
//    key does not cover (anything but numbers, strings, booleans, object ids, UUIDs, binary
//    data and dates), or an array lies on the path: it is a candidate of every query on
//    that prefix, and the matcher decides (arrays are not indexed by their elements);
//  - a document where one of f1..fL is missing or null: no equality with a non-null scalar
//    matches it, so it is no candidate at all.
// A query on null, on an array or a sub-document, with a regular expression or any other
// operator on f1 is not served (the collection then scans).

import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.bson.BinData;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.bson.LegacyUUID;
import de.bwaldvogel.mongo.bson.ObjectId;

import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.UUID;
import java.util.function.BiConsumer;
import java.util.stream.Collectors;

final class EqualityKeys {

    // No more tuples than this from the $in lists of one query; a longer product is looked
    // up on a shorter prefix.
    private static final int MAX_TUPLES = 4096;

    private static final Object MISSING = new Object();
    private static final Object UNKEYED = new Object();

    private final List<String> fields;
    // byLength.get(L - 1): tuple of the first L keys -> positions.
    private final List<Map<List<Object>, Set<Integer>>> byLength = new ArrayList<>();
    // unkeyed.get(L - 1): positions that are candidates of every query on the first L fields.
    private final List<Set<Integer>> unkeyed = new ArrayList<>();
    // What each position is filed under: its keys, MISSING or UNKEYED per field.
    private final Map<Integer, Object[]> filed = new HashMap<>();

    EqualityKeys(List<IndexKey> keys) {
        this.fields = keys.stream().map(IndexKey::getKey).collect(Collectors.toList());
        for (int i = 0; i < this.fields.size(); i++) {
            byLength.add(new HashMap<>());
            unkeyed.add(new HashSet<>());
        }
    }

    void file(int position, Document document) {
        unfile(position);
        Object[] keys = new Object[fields.size()];
        for (int i = 0; i < keys.length; i++) {
            keys[i] = storedKey(document, fields.get(i));
        }
        if (keys[0] == MISSING) {
            return;  // a candidate of no query
        }
        filed.put(position, keys);
        eachFiling(keys, (length, tuple) -> {
            if (tuple == null) {
                unkeyed.get(length - 1).add(position);
            } else {
                byLength.get(length - 1).computeIfAbsent(tuple, t -> new HashSet<>()).add(position);
            }
        });
    }

    void unfile(int position) {
        Object[] keys = filed.remove(position);
        if (keys == null) {
            return;
        }
        eachFiling(keys, (length, tuple) -> {
            if (tuple == null) {
                unkeyed.get(length - 1).remove(position);
            } else {
                Map<List<Object>, Set<Integer>> map = byLength.get(length - 1);
                Set<Integer> positions = map.get(tuple);
                if (positions != null) {
                    positions.remove(position);
                    if (positions.isEmpty()) {
                        map.remove(tuple);
                    }
                }
            }
        });
    }

    // Calls `at` with each prefix length a position of these keys is filed at, and with the
    // tuple it is filed under there, or null when it is a candidate of every query on it.
    private static void eachFiling(Object[] keys, BiConsumer<Integer, List<Object>> at) {
        boolean anyUnkeyed = false;
        for (int length = 1; length <= keys.length && keys[length - 1] != MISSING; length++) {
            anyUnkeyed |= keys[length - 1] == UNKEYED;
            at.accept(length, anyUnkeyed ? null : tuple(keys, length));
        }
    }

    void clear() {
        filed.clear();
        byLength.forEach(Map::clear);
        unkeyed.forEach(Set::clear);
    }

    // How many leading fields `query` asks plain values of (0: none, the lookup cannot serve it).
    int servedFields(Document query) {
        return servedPrefix(queriedKeys(query)).size();
    }

    // The candidate positions of `query`, ascending; null when the lookup cannot serve it.
    int[] candidates(Document query) {
        List<List<Object>> prefix = servedPrefix(queriedKeys(query));
        if (prefix.isEmpty()) {
            return null;
        }
        Set<Integer> found = new HashSet<>(unkeyed.get(prefix.size() - 1));
        Map<List<Object>, Set<Integer>> map = byLength.get(prefix.size() - 1);
        for (List<Object> tuple : product(prefix)) {
            Set<Integer> positions = map.get(tuple);
            if (positions != null) {
                found.addAll(positions);
            }
        }
        int[] sorted = new int[found.size()];
        int i = 0;
        for (Integer position : found) {
            sorted[i++] = position;
        }
        Arrays.sort(sorted);
        return sorted;
    }

    // The values `query` asks of the leading fields, one each, as far as each field before it
    // is asked one, is no dotted path and is not named by the sort `orderBy`: field -> value.
    // Numbers are left out (values of several widths the matcher takes as equal).
    Document fixedPrefix(Document query, Document orderBy) {
        Map<String, List<Object>> queried = queriedKeys(query);
        Document prefix = new Document();
        for (String field : fields) {
            List<Object> keys = queried.get(field);
            if (keys == null || keys.size() != 1 || keys.get(0) instanceof Number || field.contains(".")
                    || orderBy.containsKey(field)) {
                break;
            }
            prefix.put(field, keys.get(0));
        }
        return prefix;
    }

    // The keys asked of each leading field, as far as every field before it is asked too
    // and the tuples stay within MAX_TUPLES.
    private List<List<Object>> servedPrefix(Map<String, List<Object>> queried) {
        List<List<Object>> prefix = new ArrayList<>();
        long tuples = 1;
        for (String field : fields) {
            List<Object> keys = queried.get(field);
            if (keys == null || tuples * keys.size() > MAX_TUPLES) {
                break;
            }
            tuples *= keys.size();
            prefix.add(keys);
        }
        return prefix;
    }

    private static List<List<Object>> product(List<List<Object>> prefix) {
        List<List<Object>> tuples = List.of(List.of());
        for (List<Object> keys : prefix) {
            List<List<Object>> longer = new ArrayList<>(tuples.size() * keys.size());
            for (List<Object> tuple : tuples) {
                for (Object key : keys) {
                    List<Object> next = new ArrayList<>(tuple);
                    next.add(key);
                    longer.add(next);
                }
            }
            tuples = longer;
        }
        return tuples;
    }

    private static List<Object> tuple(Object[] keys, int length) {
        return Arrays.asList(Arrays.copyOf(keys, length));
    }

    // Field path -> the distinct keys one of which its value must equal, for the fields the
    // query asks plain values of (the first constraint met of a field is taken: each one
    // alone narrows).
    private static Map<String, List<Object>> queriedKeys(Document query) {
        Map<String, List<Object>> queried = new LinkedHashMap<>();
        collectQueriedKeys(query, queried);
        return queried;
    }

    private static void collectQueriedKeys(Document query, Map<String, List<Object>> queried) {
        for (Map.Entry<String, Object> entry : query.entrySet()) {
            String name = entry.getKey();
            Object value = entry.getValue();
            if (name.equals("$and") && value instanceof Collection<?> parts) {
                for (Object part : parts) {
                    if (part instanceof Document document) {
                        collectQueriedKeys(document, queried);
                    }
                }
            } else if (!name.startsWith("$") && !queried.containsKey(name)) {
                List<Object> keys = queriedKeys(value);
                if (keys != null) {
                    queried.put(name, keys);
                }
            }
        }
    }

    private static List<Object> queriedKeys(Object value) {
        Object key = key(value);
        if (key != null) {
            return List.of(key);
        }
        if (!(value instanceof Document operators) || operators.isEmpty()) {
            return null;
        }
        for (String operator : operators.keySet()) {
            if (!operator.startsWith("$")) {
                return null;  // a sub-document compared whole
            }
        }
        if (operators.containsKey("$eq")) {
            Object equal = key(operators.get("$eq"));
            return equal != null ? List.of(equal) : null;
        }
        if (operators.get("$in") instanceof Collection<?> values && !values.isEmpty()) {
            Set<Object> keys = new LinkedHashSet<>();
            for (Object element : values) {
                Object elementKey = key(element);
                if (elementKey == null) {
                    return null;
                }
                keys.add(elementKey);
            }
            return new ArrayList<>(keys);
        }
        return null;
    }

    // The key of a stored value at `path`: MISSING, UNKEYED or key(value).
    private static Object storedKey(Document document, String path) {
        Object current = document;
        for (String part : path.split("\\.", -1)) {
            if (current instanceof Document parent) {
                if (!parent.containsKey(part)) {
                    return MISSING;
                }
                current = parent.get(part);
            } else if (current instanceof Collection) {
                return UNKEYED;
            } else {
                return MISSING;
            }
        }
        if (current == null) {
            return MISSING;
        }
        Object key = key(current);
        return key != null ? key : UNKEYED;
    }

    // The key of a plain value, or null for a value that has none (null, arrays,
    // sub-documents, expressions, other types). Numbers compare by their double value, as
    // the matcher's equality does (a long beyond doubles shares its key with its neighbours).
    static Object key(Object value) {
        if (value instanceof Number number) {
            double d = number.doubleValue();
            return d == 0.0 ? Double.valueOf(0.0) : Double.valueOf(d);
        }
        if (value instanceof String || value instanceof Boolean || value instanceof ObjectId || value instanceof UUID
                || value instanceof LegacyUUID || value instanceof BinData || value instanceof Instant) {
            return value;
        }
        return null;
    }
}
