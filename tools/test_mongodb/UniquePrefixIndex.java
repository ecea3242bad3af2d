// A unique index of the test server: mongo-java-server's own, which serves a query naming
// exactly its fields, plus an equality lookup that serves plain values of a prefix of its
// fields (with other conditions beside them) too. The index on "_id" alone also keeps its
// positions in the order of "_id" (IdOrder), for finds sorted by "_id".

import de.bwaldvogel.mongo.MongoCollection;
import de.bwaldvogel.mongo.backend.IndexKey;
import de.bwaldvogel.mongo.backend.memory.index.MemoryUniqueIndex;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.KeyConstraintError;

import java.util.List;
import java.util.NavigableMap;

final class UniquePrefixIndex extends MemoryUniqueIndex implements EqualityLookup {

    private final EqualityKeys keys;
    // Set while the base class moves a document's keys within an update (it removes and
    // adds a copy): the lookup is refiled once after it.
    private boolean updating;
    // The positions by "_id", in its sort order; null unless this index is on "_id" alone.
    private final IdOrder idOrder;

    UniquePrefixIndex(String name, List<IndexKey> keys, boolean sparse) {
        super(name, keys, sparse);
        this.keys = new EqualityKeys(keys);
        this.idOrder = IdOrder.serves(keys) ? new IdOrder() : null;
    }

    // The positions in the order of "_id" (read under the collection's lock, which every
    // change of the index is made under too), or null when this index is not on "_id" alone.
    NavigableMap<Object, Integer> positionsById() {
        return idOrder == null ? null : idOrder.positions();
    }

    @Override
    public EqualityKeys equalityKeys() {
        return keys;
    }

    @Override
    public synchronized void add(Document document, Integer position, MongoCollection<Integer> collection) {
        super.add(document, position, collection);
        if (idOrder != null) {
            idOrder.add(document, position);
        }
        if (!updating) {
            keys.file(position, document);
        }
    }

    @Override
    public synchronized Integer remove(Document document) {
        Integer position = super.remove(document);
        if (idOrder != null && position != null) {
            idOrder.remove(document);
        }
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
        if (idOrder != null) {
            idOrder.add(newDocument, position);
        }
        keys.file(position, newDocument);
    }

    @Override
    public synchronized void drop() {
        super.drop();
        keys.clear();
        if (idOrder != null) {
            idOrder.clear();
        }
    }
}
