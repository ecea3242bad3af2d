// Serves $dateFromString (see DateFromString), which mongo-java-server does not know, by a
// rewrite of the pipeline: in a stage that evaluates expressions on each document ($addFields,
// $set, $project, $group, $replaceRoot, $replaceWith), each use of the operator becomes a
// reference to a field of its own ("$__dateFromString<n>"); the library's stage is then
// wrapped so that each document comes to it with those fields set to the operator's values,
// and leaves it without them. A use under an operator that evaluates its arguments only on
// a condition or binds variables ($cond, $switch, $ifNull, $and, $or, $map, $filter,
// $reduce, $let), inside another use, or in another stage is refused (NotImplemented): the
// values are computed for every document before the stage, which only those places allow.

import de.bwaldvogel.mongo.backend.aggregation.stage.AggregationStage;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;

import java.util.ArrayList;
import java.util.Collection;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Stream;

final class DateFromStringStage implements AggregationStage {

    private static final String FIELD = "__dateFromString";
    private static final Set<String> STAGES = Set.of("$addFields", "$set", "$project", "$group", "$replaceRoot",
        "$replaceWith");
    private static final Set<String> CONDITIONAL = Set.of("$cond", "$switch", "$ifNull", "$and", "$or", "$map",
        "$filter", "$reduce", "$let");

    private final AggregationStage inner;
    private final Map<String, Document> uses;  // field name -> the operator's checked argument

    DateFromStringStage(AggregationStage inner, Map<String, Document> uses) {
        this.inner = inner;
        this.uses = uses;
    }

    // The pipeline's stages with each use of the operator rewritten, and the uses by stage.
    record Rewrite(List<Document> stages, List<Map<String, Document>> uses) {
        boolean any() {
            return uses.stream().anyMatch(stage -> !stage.isEmpty());
        }
    }

    static Rewrite rewrite(List<Document> stages) {
        List<Document> rewritten = new ArrayList<>();
        List<Map<String, Document>> uses = new ArrayList<>();
        int[] next = {0};
        for (Document stage : stages) {
            Map<String, Document> found = new LinkedHashMap<>();
            String name = stage.size() == 1 ? stage.keySet().iterator().next() : "";
            if (STAGES.contains(name)) {
                rewritten.add(new Document(name, replaced(stage.get(name), found, next, false)));
            } else if (mentions(stage)) {
                throw refused("in a " + name + " stage");
            } else {
                rewritten.add(stage);
            }
            uses.add(found);
        }
        return new Rewrite(rewritten, uses);
    }

    // The value with each use replaced by its field's reference, recorded in found.
    private static Object replaced(Object value, Map<String, Document> found, int[] next, boolean conditional) {
        if (value instanceof Document document) {
            if (document.size() == 1 && document.containsKey(DateFromString.NAME)) {
                if (conditional) {
                    throw refused("under " + String.join(", ", CONDITIONAL));
                }
                Document spec = DateFromString.checked(document.get(DateFromString.NAME));
                if (mentions(spec)) {
                    throw refused("inside another use of it");
                }
                String field = FIELD + next[0]++;
                found.put(field, spec);
                return "$" + field;
            }
            Document copy = new Document();
            for (Map.Entry<String, Object> entry : document.entrySet()) {
                boolean under = conditional || CONDITIONAL.contains(entry.getKey());
                copy.put(entry.getKey(), entry.getKey().equals("$literal") ? entry.getValue()
                                         : replaced(entry.getValue(), found, next, under));
            }
            return copy;
        }
        if (value instanceof Collection<?> list) {
            return list.stream().map(each -> replaced(each, found, next, conditional)).toList();
        }
        return value;
    }

    private static boolean mentions(Object value) {
        if (value instanceof Document document) {
            return document.containsKey(DateFromString.NAME)
                || document.values().stream().anyMatch(DateFromStringStage::mentions);
        }
        return value instanceof Collection<?> list && list.stream().anyMatch(DateFromStringStage::mentions);
    }

    private static MongoServerError refused(String where) {
        return new MongoServerError(238, "NotImplemented",
            "the test server does not evaluate " + DateFromString.NAME + " " + where);
    }

    @Override
    public String name() {
        return inner.name();
    }

    @Override
    public Stream<Document> apply(Stream<Document> stream) {
        return inner.apply(stream.map(this::withValues)).map(this::withoutValues);
    }

    private Document withValues(Document document) {
        Document copy = new Document(document);
        uses.forEach((field, spec) -> copy.put(field, DateFromString.evaluate(spec, document)));
        return copy;
    }

    private Document withoutValues(Document document) {
        if (uses.keySet().stream().noneMatch(document::containsKey)) {
            return document;
        }
        Document copy = new Document(document);
        uses.keySet().forEach(copy::remove);
        return copy;
    }
}
