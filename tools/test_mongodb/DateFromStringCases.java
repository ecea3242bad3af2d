// $dateFromString on the test server, as MongoDB answers it: a table of texts (and other
// values) with the date each gives or the error it fails with, alone and with onNull and
// onError; the options the server does not evaluate are refused, not ignored; and its
// values serve a later stage ($group by $year/$month/$hour) without leaving fields behind.
// mongo-java-server's own backend lacks the operator, so the answers are checked against the
// table, not against it. Run from IndexedMemoryBackendTest.

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;
import io.netty.channel.embedded.EmbeddedChannel;

import java.time.Instant;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;

final class DateFromStringCases {

    private static final String DB = "date_test";
    private static final String COLLECTION = "texts";
    private static final Object MISSING = new Object();
    private static final String CAUSE = "caused by :: ";
    private static final Document ON = new Document("onNull", "was null").append("onError", "was bad");

    // dateString's value (MISSING: no field), the options, and the answer: an Instant, null,
    // another value, or the error as "code message-prefix".
    private record Case(Object text, Document options, Object answer) {
    }

    private static final List<Case> CASES = Arrays.asList(
        new Case("2026-12-18T05:10:40.787Z", null, Instant.parse("2026-12-18T05:10:40.787Z")),
        new Case("2026-12-18T05:10:40Z", null, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("2026-12-18T05:10:40.5z", null, Instant.parse("2026-12-18T05:10:40.500Z")),
        new Case("2026-12-18T05:10:40.123456Z", null, Instant.parse("2026-12-18T05:10:40.123Z")),
        new Case("2026-12-18T08:10:40+03:00", null, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("2026-12-18T08:10:40+0300", null, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("2026-12-18T02:10:40-03", null, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("2026-01-01T01:30:00+05:30", null, Instant.parse("2025-12-31T20:00:00Z")),
        new Case("2026-12-18T05:10:40", null, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("2026-12-18 05:10", null, Instant.parse("2026-12-18T05:10:00Z")),
        new Case("2026-12-18", null, Instant.parse("2026-12-18T00:00:00Z")),
        new Case("2024-02-29", null, Instant.parse("2024-02-29T00:00:00Z")),
        new Case(null, null, null),
        new Case(MISSING, null, null),
        new Case(null, ON, "was null"),
        new Case(MISSING, ON, "was null"),
        new Case("2026-12-18T05:10:40Z", ON, Instant.parse("2026-12-18T05:10:40Z")),
        new Case("not a date", null, "241 Error parsing date string"),
        new Case("", null, "241 Error parsing date string"),
        new Case("2026-02-29", null, "241 Error parsing date string"),
        new Case("2026-13-01T00:00:00Z", null, "241 Error parsing date string"),
        new Case("2026-12-18T24:00:00Z", null, "241 Error parsing date string"),
        new Case("2026-12-18T05:10:40+25:00", null, "241 Error parsing date string"),
        new Case("2026-12-18T05:10:40Zjunk", null, "241 Error parsing date string"),
        new Case("not a date", ON, "was bad"),
        new Case(42, null, "241 $dateFromString requires that 'dateString' be a string"),
        new Case(Instant.parse("2026-12-18T05:10:40Z"), null, "241 $dateFromString requires"),
        new Case(42, ON, "was bad"),
        new Case("2026-12-18", new Document("format", "%Y-%m-%d"), "238 the test server evaluates"),
        new Case("2026-12-18", new Document("timezone", "Europe/Moscow"), "238 the test server evaluates"),
        new Case("2026-12-18", new Document("onNull", "$$NOW"), "238 the test server evaluates"),
        new Case("2026-12-18", new Document("unknown", 1), "40541 Unrecognized argument"));

    private final MongoBackend backend;
    private final EmbeddedChannel channel = new EmbeddedChannel();

    DateFromStringCases(MongoBackend backend) {
        this.backend = backend;
    }

    void check() {
        for (int i = 0; i < CASES.size(); i++) {
            Case row = CASES.get(i);
            Document document = new Document("_id", i);
            if (row.text() != MISSING) {
                document.put("s", row.text());
            }
            command("insert", new Document("documents", List.of(document)));
            Document spec = new Document("dateString", "$s");
            if (row.options() != null) {
                spec.putAll(row.options());
            }
            Object answer = answer(List.of(new Document("$match", new Document("_id", i)),
                new Document("$addFields", new Document("d", new Document("$dateFromString", spec)))), "d");
            if (!Objects.equals(answer, row.answer())
                    && !(row.answer() instanceof String prefix && answer instanceof String got && got.startsWith(prefix)
                         && prefix.matches("\\d+ .*"))) {
                throw new AssertionError("$dateFromString of " + row + " gave " + answer);
            }
        }
        refusedWhereNotEvaluated();
        servesALaterStage();
    }

    private void refusedWhereNotEvaluated() {
        Document use = new Document("$dateFromString", new Document("dateString", "$s"));
        List<Document> pipelines = List.of(
            new Document("$addFields", new Document("d", new Document("$cond", Arrays.asList(true, use, null)))),
            new Document("$addFields", new Document("d", new Document("$dateFromString",
                new Document("dateString", new Document("$toString", use))))),
            new Document("$match", new Document("$expr", new Document("$eq", Arrays.asList(use, null)))));
        for (Document stage : pipelines) {
            Object answer = answer(List.of(stage), "d");
            if (!(answer instanceof String error && error.startsWith("238 "))) {
                throw new AssertionError("$dateFromString in " + stage + " gave " + answer);
            }
        }
    }

    // The pipeline the archive statuses' rebuild runs, in short: dates from texts with
    // offsets, grouped by the UTC day; the operator's own fields appear in no answer.
    private void servesALaterStage() {
        command("delete", new Document("deletes", List.of(new Document("q", new Document()).append("limit", 0))));
        command("insert", new Document("documents", List.of(
            new Document("_id", 1).append("s", "2026-12-18T02:30:00+03:00"),
            new Document("_id", 2).append("s", "2026-12-17T23:59:59.999-00:30"),
            new Document("_id", 3).append("s", "2026-12-18T23:00:00Z"))));
        Document group = new Document("_id", new Document("$dayOfMonth", "$t"))
            .append("hours", new Document("$push", new Document("$hour", "$t")));
        Document reply = command("aggregate", new Document("pipeline", List.of(
            new Document("$addFields", new Document("t", new Document("$dateFromString",
                new Document("dateString", "$s")))),
            new Document("$group", group), new Document("$sort", new Document("_id", 1))))
            .append("cursor", new Document()));
        Object batch = ((Document) reply.get("cursor")).get("firstBatch");
        List<Document> expected = List.of(new Document("_id", 17).append("hours", List.of(23)),
            new Document("_id", 18).append("hours", List.of(0, 23)));
        if (!expected.equals(batch)) {
            throw new AssertionError("grouped by the parsed dates: " + batch);
        }
        Object added = answer(List.of(new Document("$match", new Document("_id", 3)), new Document("$project",
            new Document("d", new Document("$dateFromString", new Document("dateString", "$s"))))), null);
        if (!new Document("_id", 3).append("d", Instant.parse("2026-12-18T23:00:00Z")).equals(added)) {
            throw new AssertionError("a $project with the operator gave " + added);
        }
    }

    // The field's value in the pipeline's only document (the document when field is null), or
    // the error as "code message".
    private Object answer(List<Document> pipeline, String field) {
        try {
            Document reply = command("aggregate", new Document("pipeline", pipeline).append("cursor", new Document()));
            List<?> batch = (List<?>) ((Document) reply.get("cursor")).get("firstBatch");
            Document only = (Document) batch.get(0);
            if (batch.size() != 1 || only.keySet().stream().anyMatch(key -> key.startsWith("__"))) {
                throw new AssertionError(pipeline + " answered " + batch);
            }
            return field == null ? only : only.get(field);
        } catch (MongoServerError e) {
            // Like MongoDB, the server says where an error came from before it.
            String message = e.getMessageWithoutErrorCode();
            return e.getCode() + " " + message.substring(message.indexOf(CAUSE) < 0 ? 0
                                                         : message.indexOf(CAUSE) + CAUSE.length());
        }
    }

    private Document command(String command, Document body) {
        Document query = new Document(command, COLLECTION);
        query.putAll(body);
        return backend.handleCommand(channel, DB, command, query);
    }
}
