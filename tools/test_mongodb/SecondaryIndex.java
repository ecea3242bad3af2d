// A non-unique index of the test server (mongo-java-server itself accepts and ignores them):
// it keeps an equality lookup on its fields and never refuses a document.

import de.bwaldvogel.mongo.MongoCollection;
import de.bwaldvogel.mongo.backend.Index;
import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.bson.Document;

import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;

final class SecondaryIndex extends Index<Integer> implements EqualityLookup {

    private final EqualityKeys keys;
    // The stored documents, which updates change in place, and their positions.
    private final Map<Document, Integer> positions = new IdentityHashMap<>();

    SecondaryIndex(String name, List<IndexKey> keys) {
        // Taken as sparse, as mongo-java-server takes the index it ignores: a document it
        // does not know is no error on removal, and the options it compares stay the same.
        super(name, keys, true);
        this.keys = new EqualityKeys(keys);
    }

    @Override
    public EqualityKeys equalityKeys() {
        return keys;
    }

    @Override
    public synchronized Integer getPosition(Document document) {
        return positions.get(document);
    }

    @Override
    public void checkAdd(Document document, MongoCollection<Integer> collection) {
    }

    @Override
    public synchronized void add(Document document, Integer position, MongoCollection<Integer> collection) {
        positions.put(document, position);
        keys.file(position, document);
    }

    @Override
    public synchronized Integer remove(Document document) {
        Integer position = positions.remove(document);
        if (position == null) {
            // Not the stored object itself: look for an equal one.
            for (Map.Entry<Document, Integer> entry : positions.entrySet()) {
                if (entry.getKey().equals(document)) {
                    position = entry.getValue();
                    positions.remove(entry.getKey());
                    break;
                }
            }
        }
        if (position != null) {
            keys.unfile(position);
        }
        return position;
    }

    @Override
    public boolean canHandle(Document query) {
        return false;  // served through EqualityLookup, by the collection's choice
    }

    @Override
    public Iterable<Integer> getPositions(Document query) {
        throw new UnsupportedOperationException();
    }

    @Override
    public synchronized long getCount() {
        return positions.size();
    }

    @Override
    public synchronized long getDataSize() {
        return positions.size();
    }

    @Override
    public void checkUpdate(Document oldDocument, Document newDocument, MongoCollection<Integer> collection) {
    }

    @Override
    public synchronized void updateInPlace(Document oldDocument, Document newDocument, Integer position,
                                           MongoCollection<Integer> collection) {
        keys.file(position, newDocument);
    }

    @Override
    public synchronized void drop() {
        positions.clear();
        keys.clear();
    }
}
