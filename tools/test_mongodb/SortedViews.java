// A collection's sorted views (SortedView), one for each of the last few sorts of keys its
// finds asked (with the fields a view is grouped by: {"$groupBy": [...], "$sort": sort}), built
// on first use and kept up to date by every write: at most LIMIT views, each an entry a
// document holding a copy of its sort fields.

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

    // `document` is now the one at `position` (added or updated).
    void stored(Document document, int position) {
        for (SortedView view : views.values()) {
            view.add(document, position);
        }
    }

    void removed(int position) {
        for (SortedView view : views.values()) {
            view.remove(position);
        }
    }
}
