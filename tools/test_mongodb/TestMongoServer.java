// Starts a MongoDB-wire server (mongo-java-server) on one loopback address.
//
//   java -cp <class path> TestMongoServer.java [--host H] [--port P] [--file F]
//        [--uri-file U] [--lease-file L --lease-secs N] [--parent-pid PID]
//        [--without-indexes]
//
// --port 0 (the default) takes a free port. --file keeps the data in an H2 file
// (created when missing); without it the data live in memory, with the secondary indexes
// of IndexedMemoryBackend (--without-indexes: mongo-java-server's memory backend as it
// is, which searches by unique indexes only, for comparisons). Once listening, the
// connection string "mongodb://host:port" is printed on standard output and, with
// --uri-file, written to that file (atomically). The server stops on SIGTERM/SIGINT,
// when the process --parent-pid ends, or when the lease file has not been touched for
// --lease-secs seconds.

import de.bwaldvogel.mongo.MongoBackend;
import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.h2.H2Backend;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.concurrent.CountDownLatch;

public class TestMongoServer {
    public static void main(String[] args) throws Exception {
        String host = "127.0.0.1";
        int port = 0;
        String file = null;
        String uriFile = null;
        String leaseFile = null;
        long leaseSecs = 0;
        long parentPid = 0;
        boolean withoutIndexes = false;
        for (int i = 0; i < args.length; i++) {
            String value = i + 1 < args.length ? args[i + 1] : null;
            switch (args[i]) {
                case "--host" -> host = value;
                case "--port" -> port = Integer.parseInt(value);
                case "--file" -> file = value;
                case "--uri-file" -> uriFile = value;
                case "--lease-file" -> leaseFile = value;
                case "--lease-secs" -> leaseSecs = Long.parseLong(value);
                case "--parent-pid" -> parentPid = Long.parseLong(value);
                case "--without-indexes" -> {
                    withoutIndexes = true;
                    continue;
                }
                default -> {
                    System.err.println("unknown argument: " + args[i]);
                    System.exit(2);
                }
            }
            i++;
        }

        MongoBackend backend;
        if (file != null) {
            Path path = Path.of(file).toAbsolutePath();
            Files.createDirectories(path.getParent());
            backend = new H2Backend(path.toString());
        } else if (withoutIndexes) {
            backend = new MemoryBackend();
        } else {
            backend = new IndexedMemoryBackend();
            // Loaded now: the setup script may compile the classes again while this server runs.
            for (String name : new String[] {"IndexedMemoryBackend$Database", "IndexedCollection", "SecondaryIndex",
                    "UniquePrefixIndex", "EqualityLookup", "EqualityKeys"}) {
                Class.forName(name);
            }
        }
        MongoServer server = new MongoServer(backend);
        server.bind(host, port);

        String shownHost = host.contains(":") ? "[" + host + "]" : host;
        String uri = "mongodb://" + shownHost + ":" + server.getLocalAddress().getPort();
        if (uriFile != null) {
            Path target = Path.of(uriFile);
            Path temporary = target.resolveSibling(target.getFileName() + ".tmp");
            Files.writeString(temporary, uri + "\n");
            Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        }
        System.out.println(uri);
        System.out.flush();

        CountDownLatch stop = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            server.shutdown();
            stop.countDown();
        }));

        final long watchedPid = parentPid;
        final Path lease = leaseFile != null ? Path.of(leaseFile) : null;
        final long leaseMillis = leaseSecs * 1000;
        if (watchedPid > 0 || (lease != null && leaseMillis > 0)) {
            Thread watcher = new Thread(() -> {
                while (true) {
                    try {
                        Thread.sleep(2000);
                    } catch (InterruptedException e) {
                        return;
                    }
                    boolean parentGone = watchedPid > 0
                            && ProcessHandle.of(watchedPid).map(h -> !h.isAlive()).orElse(true);
                    boolean leaseRunOut = false;
                    if (lease != null && leaseMillis > 0) {
                        try {
                            long age = System.currentTimeMillis() - Files.getLastModifiedTime(lease).toMillis();
                            leaseRunOut = age > leaseMillis;
                        } catch (Exception e) {
                            leaseRunOut = true;
                        }
                    }
                    if (parentGone || leaseRunOut) {
                        System.exit(0);
                    }
                }
            });
            watcher.setDaemon(true);
            watcher.start();
        }
        stop.await();
    }
}
