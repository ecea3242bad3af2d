// $unwind as MongoDB answers it, each output document a shallow copy of its input with the
// unwound field set to one element: the documents on the way to the field are copied, every
// other value (the other fields, the sub-documents beside the path) is shared with the input.
// mongo-java-server's own stage copies the whole document deeply for each element, so that
// unwinding an array of n elements costs n times the array. Like the library's other stages,
// a later stage that changes a sub-document in place would change it in its siblings too; the
// library's stages copy a document before they change it.
//
// A missing or null value, or an empty array, gives no document (the input as it is with
// preserveNullAndEmptyArrays, less the empty array); a value that is not an array gives the
// input as it is; an array of n elements gives n documents, with the element's index (a long)
// under includeArrayIndex, null where the value was no array. A path through a value that is
// not a document (an array of documents included) reaches no value.

import de.bwaldvogel.mongo.backend.Utils;
import de.bwaldvogel.mongo.backend.aggregation.stage.AggregationStage;
import de.bwaldvogel.mongo.bson.Document;

import java.util.Collection;
import java.util.stream.Stream;

final class ShallowUnwind implements AggregationStage {

    // Marks a field that the copy leaves out.
    private static final Object REMOVED = new Object();

    private final String[] path;
    private final String[] indexPath;  // null: no index
    private final boolean preserveNullAndEmptyArrays;

    // The stage's argument, "$field" or {path, includeArrayIndex,
    // preserveNullAndEmptyArrays}, as the library's own stage has checked it.
    ShallowUnwind(Object argument) {
        Object path = argument;
        Object index = null;
        boolean preserve = false;
        if (argument instanceof Document document) {
            path = document.get("path");
            index = document.get("includeArrayIndex");
            preserve = Utils.isTrue(document.get("preserveNullAndEmptyArrays"));
        }
        this.path = ((String) path).substring(1).split("\\.", -1);
        this.indexPath = index instanceof String name ? name.split("\\.", -1) : null;
        this.preserveNullAndEmptyArrays = preserve;
    }

    @Override
    public String name() {
        return "$unwind";
    }

    @Override
    public Stream<Document> apply(Stream<Document> stream) {
        return stream.flatMap(this::unwind);
    }

    private Stream<Document> unwind(Document document) {
        Object value = valueAt(document);
        if (value instanceof Collection<?> elements) {
            if (elements.isEmpty()) {
                return preserveNullAndEmptyArrays ? Stream.of(withIndex(with(document, path, 0, REMOVED), null))
                                                  : Stream.empty();
            }
            long[] index = {0};
            return elements.stream().map(element -> withIndex(with(document, path, 0, element), index[0]++));
        }
        if (value == null && !preserveNullAndEmptyArrays) {
            return Stream.empty();
        }
        return Stream.of(indexPath == null ? document : withIndex(document, null));
    }

    // The value at the path, null where there is none or it is null.
    private Object valueAt(Document document) {
        Object value = document;
        for (String key : path) {
            if (!(value instanceof Document level)) {
                return null;
            }
            value = level.get(key);
        }
        return value;
    }

    private Document withIndex(Document document, Long index) {
        return indexPath == null ? document : with(document, indexPath, 0, index);
    }

    // A copy of the document with the value at path[from..] set (or left out: REMOVED), which
    // copies only the documents on the way; a value on the way that is no document is replaced.
    private static Document with(Document document, String[] path, int from, Object value) {
        Document copy = new Document(document);
        String key = path[from];
        if (from == path.length - 1) {
            if (value == REMOVED) {
                copy.remove(key);
            } else {
                copy.put(key, value);
            }
        } else {
            Document inner = document.get(key) instanceof Document level ? level : new Document();
            copy.put(key, with(inner, path, from + 1, value));
        }
        return copy;
    }
}
