// The test server's indexes change no answer: the same commands, run on IndexedMemoryBackend
// and on mongo-java-server's memory backend as it is (which scans where no unique index
// answers), give the same replies, document for document and in the same order.
//
//   java -cp <classes>:<class path> IndexedMemoryBackendTest [seed]
//
// A seeded random sequence of inserts, updates (changing indexed fields, with and without
// upsert, replacements), deletes, finds (plain values, $eq, $in, $and, extra conditions,
// skip/limit, natural order both ways, "_id" order both ways from a bound on "_id" as a list's
// next page asks it, over ids of several types; sorted by other keys, one or several, in
// either direction, from a keyset bound as a list's next page asks it, over ties, nulls,
// missing fields and values of several types, alone or after one value asked of each of an
// index's leading fields; the next value of a key past one, as a walk over a key's values
// asks it), counts, distincts and aggregations starting with $match, over values of many
// types: numbers of every width that compare equal, strings, booleans, null, missing fields,
// arrays, sub-documents, UUIDs, object ids, dates, binary data. Then a check that the lookups
// and walks do narrow (NarrowingCases). $unwind alike on arrays, empty arrays, null, missing
// fields, other values and nested paths, in either form of the stage; and its documents share
// what they do not change, not copies of the document per element. $dateFromString as MongoDB
// answers it (DateFromStringCases). Exits 1 on the first difference, printing it.

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.backend.AbstractMongoDatabase;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import de.bwaldvogel.mongo.bson.BinData;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.bson.ObjectId;
import de.bwaldvogel.mongo.exception.MongoServerException;
import io.netty.channel.embedded.EmbeddedChannel;

import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.UUID;

public class IndexedMemoryBackendTest {

    private static final String DB = "index_test";
    private String collection = "things";

    private final IndexedMemoryBackend indexed = new IndexedMemoryBackend();
    private final MongoBackend plain = new MemoryBackend();
    private final EmbeddedChannel channel = new EmbeddedChannel();
    private final Random random;
    private int nextId = 1;
    private int commands = 0;

    private IndexedMemoryBackendTest(long seed) {
        random = new Random(seed);
    }

    public static void main(String[] args) {
        long seed = args.length > 0 ? Long.parseLong(args[0]) : 20261214L;
        IndexedMemoryBackendTest test = new IndexedMemoryBackendTest(seed);
        try {
            test.sameAnswers();
            new NarrowingCases(test).check();
            test.unwindsAlike();
            test.unwindSharesTheRest();
            new DateFromStringCases(test.indexed).check();
        } catch (AssertionError e) {
            System.err.println("FAILED (seed " + seed + "): " + e.getMessage());
            System.exit(1);
        }
        System.out.println("IndexedMemoryBackendTest: " + test.commands + " commands answered alike (seed " + seed + ")");
    }

    // --- the values and shapes --------------------------------------------------------------

    private static final UUID UUID_A = UUID.fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
    private static final UUID UUID_B = UUID.fromString("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    private static final ObjectId OBJECT_ID = new ObjectId("5f1d7a2b9c1e4a3b2c1d0e0f");
    private static final Instant DATE = Instant.ofEpochMilli(1_700_000_000_000L);

    // Values that compare equal in several forms (1, 1L, 1.0; 0, -0.0), neighbours, other types.
    private Object scalar() {
        return switch (random.nextInt(17)) {
            case 0 -> 1;
            case 1 -> 1L;
            case 2 -> 1.0;
            case 3 -> 2;
            case 4 -> 0;
            case 5 -> -0.0;
            case 6 -> (1L << 53) + 1;
            case 7 -> (double) (1L << 53);
            case 8 -> "1";
            case 9 -> "x";
            case 10 -> "y";
            case 11 -> true;
            case 12 -> UUID_A;
            case 13 -> UUID_B;
            case 14 -> OBJECT_ID;
            case 15 -> DATE;
            default -> new BinData(new byte[] {1, 2});
        };
    }

    // A stored value: mostly scalars, sometimes null, an array or a sub-document.
    private Object value() {
        return switch (random.nextInt(12)) {
            case 0 -> null;
            case 1 -> new ArrayList<>(List.of(scalar(), scalar()));
            case 2 -> new Document("k", scalar());
            default -> scalar();
        };
    }

    private static final String[] FIELDS = {"a", "b", "c", "d.e", "u", "v", "w"};

    private Document randomDocument(Object id) {
        Document document = new Document("_id", id);
        for (String field : FIELDS) {
            if (random.nextInt(6) == 0) {
                continue;  // missing
            }
            if (field.equals("d.e")) {
                Object d = switch (random.nextInt(4)) {
                    case 0 -> scalar();
                    case 1 -> new ArrayList<>(List.of(new Document("e", scalar()), new Document("e", scalar())));
                    default -> new Document("e", value());
                };
                document.put("d", d);
            } else {
                document.put(field, value());
            }
        }
        document.put("n", random.nextInt(10));
        putKeys(document);
        return document;
    }

    // A condition on one field: a plain value, $eq, $in, null, an array, a sub-document, a range.
    private Object condition() {
        return switch (random.nextInt(10)) {
            case 0 -> new Document("$eq", scalar());
            case 1 -> new Document("$in", new ArrayList<>(List.of(scalar(), scalar(), scalar())));
            case 2 -> null;
            case 3 -> new ArrayList<>(List.of(scalar(), scalar()));
            case 4 -> new Document("k", scalar());
            case 5 -> new Document("$eq", scalar()).append("$ne", scalar());
            case 6 -> new Document("$in", new ArrayList<>(Arrays.asList(scalar(), null)));
            default -> scalar();
        };
    }

    private Document filter() {
        Document filter = new Document();
        switch (random.nextInt(9)) {
            case 0 -> filter.append("a", condition());
            case 1 -> filter.append("b", condition()).append("c", condition());
            case 2 -> filter.append("b", condition()).append("n", new Document("$gte", random.nextInt(10)));
            case 3 -> filter.append("$and", new ArrayList<>(List.of(new Document("b", condition()), new Document("c", condition()))));
            case 4 -> filter.append("d.e", condition());
            case 5 -> filter.append("u", condition()).append("v", condition());
            case 6 -> filter.append("u", condition()).append("v", condition()).append("w", condition());
            case 7 -> filter.append("_id", random.nextInt(nextId + 1));
            default -> filter.append("a", condition()).append("u", condition()).append("n", new Document("$ne", 3));
        }
        return filter;
    }

    private Document update() {
        Document set = new Document();
        Document unset = new Document();
        for (String field : FIELDS) {
            int r = random.nextInt(5);
            if (r == 0) {
                set.put(field, value());
            } else if (r == 1) {
                unset.put(field, "");
            }
        }
        set.put("n", random.nextInt(10));
        if (random.nextBoolean()) {
            putKeys(set);
        }
        Document update = new Document("$set", set);
        if (!unset.isEmpty()) {
            update.put("$unset", unset);
        }
        return update;
    }

    // The fields of the sorts of keys that hold scalars only (so that a page may start at its
    // bound): "s" mostly a few strings (ties), sometimes another type or nothing; "t" a date;
    // "i" mostly binary data (as the devices' ids), sometimes another type or nothing.
    private void putKeys(Document document) {
        int r = random.nextInt(12);
        if (r > 0) {
            document.put("s", switch (r) {
                case 1 -> null;
                case 2 -> scalar();
                default -> String.valueOf((char) ('a' + random.nextInt(6)));
            });
        }
        if (random.nextInt(5) > 0) {
            document.put("t", random.nextInt(8) == 0 ? null : Instant.ofEpochMilli(DATE.toEpochMilli() + random.nextInt(4)));
        }
        if (random.nextInt(6) > 0) {
            document.put("i", random.nextInt(8) == 0 ? scalar() : binary());
        }
    }

    // Binary data of 0 to 3 bytes, each 0, 1 or 255: lengths and unsigned bytes that sort apart.
    private BinData binary() {
        byte[] bytes = new byte[random.nextInt(4)];
        for (int i = 0; i < bytes.length; i++) {
            bytes[i] = (byte) switch (random.nextInt(3)) {
                case 0 -> 0;
                case 1 -> 1;
                default -> 255;
            };
        }
        return new BinData(bytes);
    }

    // --- running on both --------------------------------------------------------------------

    Document run(String command, Document body) {
        commands++;
        Document fromIndexed = handle(indexed, command, body.cloneDeeply());
        Document fromPlain = handle(plain, command, body.cloneDeeply());
        if (!fromIndexed.equals(fromPlain)) {
            throw new AssertionError(command + " " + body + "\n  with indexes:    " + fromIndexed
                + "\n  without indexes: " + fromPlain);
        }
        return fromIndexed;
    }

    private Document handle(MongoBackend backend, String command, Document body) {
        Document query = new Document(command, collection);
        query.putAll(body);
        try {
            return backend.handleCommand(channel, DB, command, query).cloneDeeply();
        } catch (MongoServerException e) {
            return new Document("error", e.getMessage());
        }
    }

    static Document index(String name, Document key, boolean unique) {
        return new Document("key", key).append("name", name).append("unique", unique);
    }

    private void sameAnswers() {
        run("createIndexes", new Document("indexes", List.of(
            index("a_1", new Document("a", 1), false),
            index("b_1_c_-1", new Document("b", 1).append("c", -1), false),
            index("d.e_1", new Document("d.e", 1), false),
            index("u_1_v_1_w_1", new Document("u", 1).append("v", 1).append("w", 1), true))));
        for (int i = 0; i < 300; i++) {
            insert();
        }
        for (int step = 0; step < 4000; step++) {
            switch (random.nextInt(17)) {
                case 0, 1 -> insert();
                case 2 -> run("update", new Document("updates", List.of(new Document("q", filter()).append("u", update())
                    .append("multi", random.nextBoolean()))));
                case 3 -> {
                    // An upsert names the new document's _id, so that both sides store the same one.
                    Document update = update();
                    update.put("$setOnInsert", new Document("_id", nextId++));
                    run("update", new Document("updates", List.of(new Document("q", filter()).append("u", update)
                        .append("upsert", true))));
                }
                case 4 -> {
                    Document replacement = randomDocument(null);
                    replacement.remove("_id");
                    run("update", new Document("updates", List.of(new Document("q", filter()).append("u", replacement))));
                }
                case 5 -> run("delete", new Document("deletes", List.of(new Document("q", filter())
                    .append("limit", random.nextInt(2)))));
                case 6 -> run("count", new Document("query", filter()));
                case 7 -> run("distinct", new Document("key", "n").append("query", filter()));
                case 8 -> run("aggregate", new Document("pipeline", List.of(
                        new Document("$match", filter()),
                        new Document("$group", new Document("_id", "$n").append("count", new Document("$sum", 1))),
                        new Document("$sort", new Document("_id", 1))))
                    .append("cursor", new Document()));
                case 9 -> run("aggregate", new Document("pipeline", List.of(
                        new Document("$match", filter()),
                        new Document("$project", new Document("a", 1).append("n", 1))))
                    .append("cursor", new Document()));
                case 10 -> run("find", pageInIdOrder());
                case 11, 12 -> run("find", pageInKeysOrder());
                case 13 -> run("find", random.nextBoolean() ? pageOnAPrefix() : nextValue());
                case 14 -> run("aggregate", unwinding());
                default -> {
                    Document find = new Document("filter", filter());
                    if (random.nextBoolean()) {
                        find.put("sort", new Document("$natural", random.nextBoolean() ? 1 : -1));
                    }
                    if (random.nextInt(4) == 0) {
                        find.put("skip", random.nextInt(3));
                        find.put("limit", 1 + random.nextInt(5));
                    }
                    run("find", find);
                }
            }
        }
    }

    private static final String[] UNWOUND = {"a", "b", "d", "d.e", "n"};

    // An aggregation that unwinds a field of the matched documents, in either form of the stage.
    private Document unwinding() {
        String path = "$" + UNWOUND[random.nextInt(UNWOUND.length)];
        Object unwind = switch (random.nextInt(3)) {
            case 0 -> path;
            case 1 -> new Document("path", path).append("preserveNullAndEmptyArrays", true);
            default -> new Document("path", path).append("includeArrayIndex", "i")
                .append("preserveNullAndEmptyArrays", random.nextBoolean());
        };
        return new Document("pipeline", List.of(new Document("$match", filter()), new Document("$unwind", unwind)))
            .append("cursor", new Document());
    }

    // A find sorted by "_id" as a list's page: the first, or the one after an id, alone or
    // beside a filter, and a bound of either kind in either direction.
    private Document pageInIdOrder() {
        boolean ascending = random.nextBoolean();
        Document find = new Document("sort", new Document("_id", ascending ? 1 : -1));
        Document filter = random.nextBoolean() ? new Document() : filter();
        if (random.nextInt(4) != 0) {
            Object after = switch (random.nextInt(4)) {
                case 0 -> "s" + random.nextInt(nextId + 1);
                case 1 -> random.nextInt(nextId + 1) + 0.5;
                case 2 -> OBJECT_ID;
                default -> random.nextInt(nextId + 1);
            };
            String op = (ascending ? "$gt" : "$lt") + (random.nextBoolean() ? "e" : "");
            Document past = new Document("$or", List.of(new Document("_id", new Document(op, after))));
            filter = filter.isEmpty() ? past : new Document("$and", List.of(filter, past));
        }
        find.put("filter", filter);
        if (random.nextInt(4) != 0) {
            find.put("limit", 1 + random.nextInt(20));
        }
        if (random.nextInt(4) == 0) {
            find.put("skip", random.nextInt(3));
        }
        return find;
    }

    private static final String[][] SORTS = {
        {"s", "_id"}, {"s", "t", "_id"}, {"t", "s"}, {"s"}, {"t", "_id"}, {"a", "_id"}, {"b", "c", "_id"},
        {"d.e", "_id"}, {"n", "s", "_id"}, {"s", "a"}, {"i", "_id"}, {"i"},
    };

    // A find sorted by keys as a list's page: the first, or the one after a document's keys
    // (the keyset "$or" of the server's list answers: a branch a key, the keys before it equal
    // and it past its value), alone or beside a filter, in either direction or mixed.
    private Document pageInKeysOrder() {
        return page(random.nextBoolean() ? new Document() : filter(), SORTS[random.nextInt(SORTS.length)]);
    }

    private static final String[][] PREFIXES = {{"u"}, {"u", "v"}, {"u", "v", "w"}, {"b"}, {"a"}};
    private static final String[][] PREFIX_SORTS = {
        {"w"}, {"w", "_id"}, {"v", "w"}, {"s", "_id"}, {"t", "s"}, {"c", "_id"}, {"s", "t", "_id"},
    };

    // A list's page whose filter asks one value of each leading field of an index ($eq, an $in
    // of one, or plain; beside another condition, or inside "$and"), sorted by keys after them
    // or among them: the shape of a device's readings by time.
    private Document pageOnAPrefix() {
        Document filter = new Document();
        for (String field : PREFIXES[random.nextInt(PREFIXES.length)]) {
            filter.put(field, switch (random.nextInt(4)) {
                case 0 -> new Document("$eq", scalar());
                case 1 -> new Document("$in", List.of(scalar()));
                default -> scalar();
            });
        }
        if (random.nextInt(3) == 0) {
            filter.put("n", new Document("$gte", random.nextInt(10)));
        }
        if (random.nextInt(4) == 0) {
            filter = new Document("$and", new ArrayList<>(List.of(filter)));
        }
        return page(filter, PREFIX_SORTS[random.nextInt(PREFIX_SORTS.length)]);
    }

    // The next value of a key after one, as a walk over an index's distinct first values asks
    // it: the key past a value (its own condition, beside another field's, or in "$and"),
    // sorted by that key alone, limit 1 mostly.
    private Document nextValue() {
        String key = random.nextInt(4) == 0 ? "s" : "i";
        boolean ascending = random.nextBoolean();
        Object after = random.nextInt(6) == 0 ? scalar() : key.equals("i") ? binary() : keyValue(randomDocument(0), key);
        boolean past = random.nextInt(5) > 0 ? ascending : !ascending;  // sometimes a bound the walk ends at
        String op = (past ? "$gt" : "$lt") + (random.nextInt(3) == 0 ? "e" : "");
        Document filter = new Document(key, new Document(op, after));
        switch (random.nextInt(4)) {
            case 0 -> filter.put("n", new Document("$gte", random.nextInt(10)));
            case 1 -> filter = new Document("$and", List.of(filter(), filter));
            default -> {
            }
        }
        Document find = new Document("filter", filter).append("sort", new Document(key, ascending ? 1 : -1));
        find.put("limit", random.nextInt(4) == 0 ? 1 + random.nextInt(20) : 1);
        return find;
    }

    private Document page(Document filter, String[] keys) {
        boolean ascending = random.nextBoolean();
        boolean mixed = random.nextInt(5) == 0;
        Document sort = new Document();
        for (String key : keys) {
            sort.put(key, (mixed ? random.nextBoolean() : ascending) ? 1 : -1);
        }
        if (random.nextInt(4) != 0) {
            Document last = randomDocument(random.nextInt(nextId + 1));
            List<Document> branches = new ArrayList<>();
            for (int i = 0; i < keys.length; i++) {
                Document branch = new Document();
                for (int j = 0; j < i; j++) {
                    branch.put(keys[j], keyValue(last, keys[j]));
                }
                appendPast(branch, keys[i], keyValue(last, keys[i]), ((Number) sort.get(keys[i])).intValue() > 0);
                branches.add(branch);
            }
            Document past = new Document("$or", branches);
            filter = filter.isEmpty() ? past : new Document("$and", List.of(filter, past));
        }
        Document find = new Document("filter", filter).append("sort", sort);
        if (random.nextInt(4) != 0) {
            find.put("limit", 1 + random.nextInt(20));
        }
        if (random.nextInt(4) == 0) {
            find.put("skip", random.nextInt(3));
        }
        return find;
    }

    private static Object keyValue(Document document, String key) {
        Object value = key.equals("d.e") && document.get("d") instanceof Document d ? d.get("e") : document.get(key);
        return value instanceof List<?> || value instanceof Document ? null : value;
    }

    private void appendPast(Document branch, String key, Object value, boolean ascending) {
        String op = (ascending ? "$gt" : "$lt") + (random.nextInt(4) == 0 ? "e" : "");
        if (ascending) {
            branch.put(key, value == null ? new Document("$ne", null) : new Document(op, value));
        } else if (value == null) {
            branch.put("_id", new Document("$in", List.of()));
        } else {
            branch.put("$or", List.of(new Document(key, new Document(op, value)), new Document(key, null)));
        }
    }

    // The collection the next commands go to.
    void use(String name) {
        collection = name;
    }

    // That collection on the indexed backend.
    IndexedCollection indexedCollection() {
        return (IndexedCollection) ((AbstractMongoDatabase<?>) indexed.resolveDatabase(DB))
            .resolveCollection(collection, true);
    }

    int takeId() {
        return nextId++;
    }

    // An id: mostly the next number, sometimes a string, a fraction or an object id of its own.
    private Object newId() {
        int n = nextId++;
        return switch (random.nextInt(12)) {
            case 0 -> "s" + n;
            case 1 -> n + 0.5;
            case 2 -> new ObjectId(String.format("5f1d7a2b9c1e4a3b%08x", n));
            default -> n;
        };
    }

    private void insert() {
        List<Document> documents = new ArrayList<>();
        for (int i = 1 + random.nextInt(3); i > 0; i--) {
            documents.add(randomDocument(newId()));
        }
        run("insert", new Document("documents", documents).append("ordered", random.nextBoolean()));
    }

    // Each shape of value at an unwound path, and paths through a sub-document, an array of
    // sub-documents and a plain value, by every form of the stage, twice in a row too.
    private void unwindsAlike() {
        collection = "unwound";
        run("insert", new Document("documents", List.of(
            new Document("_id", 1).append("list", List.of(1, 2, 3)).append("other", new Document("k", 1)),
            new Document("_id", 2).append("list", List.of()),
            new Document("_id", 3).append("list", null),
            new Document("_id", 4),
            new Document("_id", 5).append("list", "x"),
            new Document("_id", 6).append("list", new Document("k", List.of(1, 2))),
            new Document("_id", 7).append("d", new Document("list", List.of(new Document("k", 1), 2)).append("keep", 1)),
            new Document("_id", 8).append("d", List.of(new Document("list", List.of(1, 2)))),
            new Document("_id", 9).append("d", "x").append("list", Arrays.asList(null, List.of(1, 2), List.of())))));
        Object[] unwinds = {
            "$list", "$d.list",
            new Document("path", "$list").append("preserveNullAndEmptyArrays", true),
            new Document("path", "$d.list").append("preserveNullAndEmptyArrays", true),
            new Document("path", "$list").append("includeArrayIndex", "i"),
            new Document("path", "$d.list").append("includeArrayIndex", "d.i"),
            new Document("path", "$list").append("includeArrayIndex", "list")
                .append("preserveNullAndEmptyArrays", true),
            "list", new Document("path", 1), new Document("path", "$list").append("includeArrayIndex", "$i"),
        };
        for (Object unwind : unwinds) {
            run("aggregate", new Document("pipeline", List.of(new Document("$unwind", unwind)))
                .append("cursor", new Document()));
            run("aggregate", new Document("pipeline", List.of(new Document("$unwind", unwind),
                new Document("$unwind", unwind), new Document("$sort", new Document("_id", -1))))
                .append("cursor", new Document()));
        }
    }

    // A document with a large array unwinds into documents that share its other values (the
    // sub-documents beside the path, on the top level and beside a nested path) with each other:
    // none copies the document per element.
    private void unwindSharesTheRest() {
        collection = "shared";
        List<Integer> large = new ArrayList<>();
        for (int i = 0; i < 5000; i++) {
            large.add(i);
        }
        run("insert", new Document("documents", List.of(new Document("_id", 1).append("beside", new Document("k", 1))
            .append("d", new Document("list", large).append("near", new Document("k", 2))))));
        Document reply = indexed.handleCommand(channel, DB, "aggregate", new Document("aggregate", collection)
            .append("pipeline", List.of(new Document("$unwind", "$d.list"))).append("cursor", new Document()));
        List<?> unwound = (List<?>) ((Document) reply.get("cursor")).get("firstBatch");
        if (unwound.size() != large.size()) {
            throw new AssertionError("the large array unwinds into " + unwound.size() + " documents");
        }
        Document first = (Document) unwound.get(0);
        for (Object each : unwound) {
            Document document = (Document) each;
            if (document.get("beside") != first.get("beside")
                    || ((Document) document.get("d")).get("near") != ((Document) first.get("d")).get("near")) {
                throw new AssertionError("an unwound document holds a copy of what it does not change: " + document);
            }
        }
    }
}
