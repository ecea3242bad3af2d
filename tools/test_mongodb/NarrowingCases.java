// The test server's lookups and walks do narrow: the queries the engine makes get a few
// candidates from a lookup, not the collection; a device's readings' page walks that device's
// readings from its bound on, not the others'; the next device's id past one walks from that
// device's readings on, not from the first device's. Each query is also answered alike with and
// without the indexes (IndexedMemoryBackendTest.run). Run from IndexedMemoryBackendTest.

import de.bwaldvogel.mongo.bson.BinData;
import de.bwaldvogel.mongo.bson.Document;

import java.util.ArrayList;
import java.util.List;
import java.util.UUID;

final class NarrowingCases {

    private static final Document READINGS_INDEX = IndexedMemoryBackendTest.index(
        "device_id_1_timestamp_1_data_type_1",
        new Document("device_id", 1).append("timestamp", 1).append("data_type", 1), true);

    private final IndexedMemoryBackendTest test;

    NarrowingCases(IndexedMemoryBackendTest test) {
        this.test = test;
    }

    // The shapes of the engine's queries get a handful of candidates from a lookup.
    void check() {
        test.use("devices");
        test.run("createIndexes", new Document("indexes", List.of(
            IndexedMemoryBackendTest.index("id_1", new Document("id", 1), false),
            IndexedMemoryBackendTest.index("device_id_1_year_1_month_1_data_type_1",
                new Document("device_id", 1).append("year", 1).append("month", 1).append("data_type", 1), true))));
        List<Document> documents = new ArrayList<>();
        for (int i = 0; i < 1000; i++) {
            documents.add(new Document("_id", test.takeId()).append("id", "device-" + i)
                .append("device_id", new UUID(7, i)).append("year", 2026).append("month", 12)
                .append("data_type", "hourly").append("status", "ok"));
        }
        test.run("insert", new Document("documents", documents));
        Document[] queries = {
            new Document("id", "device-17"),
            new Document("device_id", new UUID(7, 17)).append("year", 2026).append("month", 12),
            new Document("device_id", new UUID(7, 17)).append("status", new Document("$ne", "ok"))
                .append("timestamp", new Document("$gte", "2026-12-01").append("$lt", "2027-01-01")),
        };
        for (Document query : queries) {
            List<Document> candidates = test.indexedCollection().candidateDocuments(query, false);
            if (candidates == null || candidates.size() != 1) {
                throw new AssertionError("the lookup does not narrow " + query + " to its one document: " + candidates);
            }
            test.run("find", new Document("filter", query));
        }
        pagesWalkOnePrefix();
        nextDeviceWalksFromItsBound();
    }

    // A device id as the server stores it: 16 bytes of binary data, `n` in the last two.
    private static BinData deviceId(int n) {
        byte[] bytes = new byte[16];
        bytes[14] = (byte) (n >> 8);
        bytes[15] = (byte) n;
        return new BinData(bytes);
    }

    // Readings of 1,000 devices, three each, stored in no order of their ids. The next device's
    // id after device 500 (in either direction, past or from it, the bound alone or beside
    // another condition) walks from device 500's readings on, not from the first device's: a walk
    // over the devices a page at a time reads each reading once, not the whole collection for
    // each device.
    private void nextDeviceWalksFromItsBound() {
        test.use("walked");
        test.run("createIndexes", new Document("indexes", List.of(READINGS_INDEX)));
        List<Document> documents = new ArrayList<>();
        for (int i = 0; i < 3000; i++) {
            int device = (i * 7919) % 1000;  // 7919 is prime: every device, out of order
            documents.add(new Document("_id", test.takeId()).append("device_id", deviceId(device))
                .append("timestamp", "2026-12-0" + (1 + i / 1000)).append("data_type", "hour"));
        }
        test.run("insert", new Document("documents", documents));
        Object[][] cases = {  // filter, direction, the answer's device
            {new Document("device_id", new Document("$gt", deviceId(500))), 1, 501},
            {new Document("device_id", new Document("$gte", deviceId(500))), 1, 500},
            {new Document("device_id", new Document("$lt", deviceId(500))), -1, 499},
            {new Document("device_id", new Document("$lte", deviceId(500))), -1, 500},
            {new Document("device_id", new Document("$gt", deviceId(500))).append("data_type", "hour"), 1, 501},
            {new Document("$and", List.of(new Document("device_id", new Document("$gt", deviceId(500))),
                new Document("timestamp", new Document("$ne", null)))), 1, 501},
        };
        for (Object[] each : cases) {
            Document query = (Document) each[0];
            Document sort = new Document("device_id", each[1]);
            List<Document> walk;
            IndexedCollection walked = test.indexedCollection();
            synchronized (walked) {
                walk = walked.inSortOrder(query, sort).toList();
            }
            // From device 500's readings (a bound from it on), never more than the half past it.
            if (walk.size() > 1503 || !walk.get(0).get("device_id").equals(deviceId(500))) {
                throw new AssertionError("the next device after " + query + " walks " + walk.size()
                    + " readings from " + walk.get(0));
            }
            Document reply = test.run("find", new Document("filter", query).append("sort", sort).append("limit", 1)
                .append("projection", new Document("_id", 0).append("device_id", 1)));
            List<?> batch = (List<?>) ((Document) reply.get("cursor")).get("firstBatch");
            Document expected = new Document("device_id", deviceId((Integer) each[2]));
            if (batch.size() != 1 || !batch.get(0).equals(expected)) {
                throw new AssertionError("the next device after " + query + " is " + batch);
            }
        }
    }

    // Readings of three devices, "n" their place in time, two kinds a second; the page after a
    // device's reading at n = 100 (of 300) in time then kind walks that device's 200 readings
    // from that second on (the matcher then leaves out n = 100), not the earlier ones nor the
    // other devices'.
    private void pagesWalkOnePrefix() {
        test.use("readings");
        test.run("createIndexes", new Document("indexes", List.of(READINGS_INDEX)));
        List<Document> documents = new ArrayList<>();
        for (int n = 299; n >= 0; n--) {
            for (int device = 0; device < 3; device++) {
                documents.add(new Document("_id", test.takeId()).append("device_id", new BinData(new byte[] {(byte) device}))
                    .append("timestamp", String.format("2026-12-01T00:%02d:%02dZ", n / 2 / 60, n / 2 % 60))
                    .append("data_type", n % 2 == 0 ? "day" : "hour").append("n", n));
            }
        }
        test.run("insert", new Document("documents", documents));
        Document past = new Document("timestamp", new Document("$gte", "2026-12-01T00:00:50Z")).append("$or", List.of(
            new Document("timestamp", new Document("$gt", "2026-12-01T00:00:50Z")),
            new Document("timestamp", "2026-12-01T00:00:50Z").append("data_type", new Document("$gt", "day"))));
        Document query = new Document("$and", List.of(new Document("device_id", new BinData(new byte[] {1})), past));
        Document sort = new Document("timestamp", 1).append("data_type", 1);
        List<Document> walked;
        IndexedCollection readings = test.indexedCollection();
        synchronized (readings) {
            walked = readings.onEqualPrefix(query, sort).toList();
        }
        if (walked.size() != 200 || !walked.get(0).get("n").equals(100)) {
            throw new AssertionError("the page after reading 100 walks " + walked.size() + " readings from "
                + (walked.isEmpty() ? "none" : walked.get(0)));
        }
        test.run("find", new Document("filter", query).append("sort", sort).append("limit", 20));
    }
}
