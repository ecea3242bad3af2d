// An index of the test server that answers plain-value queries on a prefix of its fields
// with candidate positions, from the EqualityKeys it keeps beside its other work (under the
// index's own lock, as its other methods).

import de.bwaldvogel.mongo.bson.Document;

interface EqualityLookup {
    EqualityKeys equalityKeys();

    // How many leading fields of the index `query` asks plain values of; 0 when none.
    default int servedFields(Document query) {
        synchronized (this) {
            return equalityKeys().servedFields(query);
        }
    }

    // The candidate positions of `query`, ascending; null when the index cannot serve it.
    default int[] candidates(Document query) {
        synchronized (this) {
            return equalityKeys().candidates(query);
        }
    }
}
