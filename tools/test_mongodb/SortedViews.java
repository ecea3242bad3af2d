// A collection's sorted views (SortedView), one for each of the last few sorts of keys its
// finds asked, built on first use and dropped all on every write: at most LIMIT views, each an
// array of the collection's documents, so a collection holds at most LIMIT arrays of
// references besides its documents.

import de.bwaldvogel.mongo.bson.Document;

import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.Supplier;

final class SortedViews {

    static final int LIMIT = 4;

    private final Map<Document, SortedView> views = new LinkedHashMap<>(LIMIT, 0.75f, true) {
        @Override
        protected boolean removeEldestEntry(Map.Entry<Document, SortedView> eldest) {
            return size() > LIMIT;
        }
    };

    // The view for `orderBy`, built by `build` unless one is kept.
    SortedView get(Document orderBy, Supplier<SortedView> build) {
        SortedView view = views.get(orderBy);
        if (view == null) {
            view = build.get();
            views.put(orderBy.cloneDeeply(), view);
        }
        return view;
    }

    void clear() {
        views.clear();
    }
}
