// Where a walk in the order of "_id" may begin for a query: a condition on "_id" that every
// matching document meets ({"_id": {"$gt": v}} and the like), found at the query's top level,
// inside "$and", or inside an "$or" of one branch (the shape of a list's next page). Walking
// from it skips only documents the query cannot match: a value of another type that sorts
// past it is still walked, and the matcher decides.

import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.bson.ObjectId;

import java.time.Instant;
import java.util.List;
import java.util.UUID;

record IdBound(Object value, boolean inclusive) {

    // The bound of `query` in the walk's direction, or null when it names none.
    static IdBound of(Document query, boolean ascending) {
        if (query.get("_id") instanceof Document conditions) {
            IdBound bound = ofConditions(conditions, ascending);
            if (bound != null) {
                return bound;
            }
        }
        if (query.get("$and") instanceof List<?> all) {
            for (Object each : all) {
                if (each instanceof Document part) {
                    IdBound bound = of(part, ascending);
                    if (bound != null) {
                        return bound;
                    }
                }
            }
        }
        if (query.get("$or") instanceof List<?> either && either.size() == 1 && either.get(0) instanceof Document only) {
            return of(only, ascending);
        }
        return null;
    }

    private static IdBound ofConditions(Document conditions, boolean ascending) {
        String past = ascending ? "$gt" : "$lt";
        String from = ascending ? "$gte" : "$lte";
        if (plain(conditions.get(past))) {
            return new IdBound(conditions.get(past), false);
        }
        if (plain(conditions.get(from))) {
            return new IdBound(conditions.get(from), true);
        }
        return null;
    }

    // A value whose order the matcher and the walk agree on.
    private static boolean plain(Object value) {
        return value instanceof Number || value instanceof String || value instanceof ObjectId
            || value instanceof UUID || value instanceof Instant || value instanceof Boolean;
    }
}
