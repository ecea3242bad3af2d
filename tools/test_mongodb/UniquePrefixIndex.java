// A unique index of the test server: mongo-java-server's own, which serves a query naming
// exactly its fields, plus an equality lookup that serves plain values of a prefix of its
// fields (with other conditions beside them) too.

import de.bwaldvogel.mongo.MongoCollection;
import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.backend.memory.index.MemoryUniqueIndex;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.KeyConstraintError;

import java.util.List;

final class UniquePrefixIndex extends MemoryUniqueIndex implements EqualityLookup {

    private final EqualityKeys keys;
    // Set while the base class moves a document's keys within an update (it removes and
    // adds a copy): the lookup is refiled once after it.
    private boolean updating;

    UniquePrefixIndex(String name, List<IndexKey> keys, boolean sparse) {
        super(name, keys, sparse);
        this.keys = new EqualityKeys(keys);
    }

    @Override
    public EqualityKeys equalityKeys() {
        return keys;
    }

    @Override
    public synchronized void add(Document document, Integer position, MongoCollection<Integer> collection) {
        super.add(document, position, collection);
        if (!updating) {
            keys.file(position, document);
        }
    }

    @Override
    public synchronized Integer remove(Document document) {
        Integer position = super.remove(document);
        if (!updating && position != null) {
            keys.unfile(position);
        }
        return position;
    }

    @Override
    public synchronized void updateInPlace(Document oldDocument, Document newDocument, Integer position,
                                           MongoCollection<Integer> collection) throws KeyConstraintError {
        updating = true;
        try {
            super.updateInPlace(oldDocument, newDocument, position, collection);
        } finally {
            updating = false;
        }
        keys.file(position, newDocument);
    }

    @Override
    public synchronized void drop() {
        super.drop();
        keys.clear();
    }
}
