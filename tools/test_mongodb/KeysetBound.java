// Where a walk in the order of a sort of keys may begin: the value v of the sort's first key k
// that the query bounds, for a list's next page the one every branch of its "$or" bounds,
// {k: {"$gt": v}} (or "$gte"), {k: v, ...} for the branches of later keys, and in a descending
// walk "$lt"/"$lte" and {"$or": [{k: {"$lt": v}}, {k: null}]} (null sorts last there); the "$or"
// is the query's own or a part of its "$and". Else the query's own condition on k (or one of
// its "$and" parts'), as a walk over the distinct values of an index's first field asks the
// next one: {k: {"$gt": v}} sorted {k: 1}, limit 1. Every document the query can match then
// sorts at or past v, when its k holds a scalar (SortedView checks) and v is a value whose
// order the matcher and the sort agree on (both compare by mongo-java-server's ValueComparator);
// numbers are left out (their comparisons across widths may differ).

import de.bwaldvogel.mongo.bson.BinData;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.bson.ObjectId;

import java.time.Instant;
import java.util.List;
import java.util.Objects;
import java.util.UUID;

final class KeysetBound {

    private KeysetBound() {
    }

    // The value v bounding `query` on `key` in the walk's direction, or null when none does.
    static Object of(Document query, String key, boolean ascending) {
        if (query.get("$or") instanceof List<?> branches) {
            Object bound = ofBranches(branches, key, ascending);
            if (bound != null) {
                return bound;
            }
        }
        if (query.get("$and") instanceof List<?> all) {
            for (Object each : all) {
                if (each instanceof Document part) {
                    Object bound = of(part, key, ascending);
                    if (bound != null) {
                        return bound;
                    }
                }
            }
        }
        return ownBound(query, key, ascending);
    }

    // The query's own condition on `key` taken as a branch; not its descending null branch
    // form, whose "$or" the query's own would be (looked at above).
    private static Object ownBound(Document query, String key, boolean ascending) {
        return query.containsKey(key) ? ofBranch(query, key, ascending) : null;
    }

    // The one value every branch bounds `key` by, or null.
    private static Object ofBranches(List<?> branches, String key, boolean ascending) {
        Object bound = null;
        for (Object each : branches) {
            Object value = each instanceof Document branch ? ofBranch(branch, key, ascending) : null;
            if (value == null || (bound != null && !Objects.equals(bound, value))) {
                return null;
            }
            bound = value;
        }
        return bound;
    }

    private static Object ofBranch(Document branch, String key, boolean ascending) {
        Object condition = branch.get(key);
        if (plain(condition)) {
            return condition;
        }
        if (condition instanceof Document compared && compared.size() == 1) {
            String op = compared.keySet().iterator().next();
            boolean past = ascending ? op.equals("$gt") || op.equals("$gte") : op.equals("$lt") || op.equals("$lte");
            return past && plain(compared.get(op)) ? compared.get(op) : null;
        }
        if (!ascending && condition == null && !branch.containsKey(key) && branch.size() == 1
                && branch.get("$or") instanceof List<?> either && either.size() == 2
                && either.get(1) instanceof Document missing && missing.size() == 1
                && missing.containsKey(key) && missing.get(key) == null && either.get(0) instanceof Document less) {
            return ofBranch(less, key, false);
        }
        return null;
    }

    private static boolean plain(Object value) {
        return value instanceof String || value instanceof ObjectId || value instanceof UUID
            || value instanceof Instant || value instanceof Boolean || value instanceof BinData;
    }
}
