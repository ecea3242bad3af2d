// The aggregation expression $dateFromString, as MongoDB evaluates it, for the forms the
// test server takes: {dateString, onNull, onError}. A null or missing dateString gives
// onNull's value (null without it); an ISO-8601 text gives its date in UTC: a date alone
// (midnight), or a date and a time ('T', 't' or a space between) to the minute, second or
// fraction of a second (kept to the millisecond), with 'Z', a numeric offset (+HH, +HHMM,
// +HH:MM) or none, which means UTC. Another text, or a dateString that is no string, fails
// with ConversionFailure (code 241) unless onError is given: then onError's value.
// onNull and onError are evaluated only when they are used. 'format' and 'timezone' are
// refused (NotImplemented), as is an argument that names fields through variables ($$).

import de.bwaldvogel.mongo.backend.Missing;
import de.bwaldvogel.mongo.backend.aggregation.Expression;
import de.bwaldvogel.mongo.bson.Document;
import de.bwaldvogel.mongo.exception.MongoServerError;

import java.time.DateTimeException;
import java.time.Instant;
import java.time.LocalDate;
import java.time.LocalTime;
import java.time.ZoneOffset;
import java.util.Collection;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

final class DateFromString {

    static final String NAME = "$dateFromString";
    private static final int CONVERSION_FAILURE = 241;
    private static final Map<Class<?>, String> TYPES = Map.of(Integer.class, "int", Long.class, "long",
        Double.class, "double", Boolean.class, "bool", Instant.class, "date", Document.class, "object");
    private static final Set<String> ARGUMENTS = Set.of("dateString", "onNull", "onError", "format", "timezone");

    private static final Pattern ISO = Pattern.compile(
        "(\\d{4})-(\\d{2})-(\\d{2})"
        + "(?:[Tt ](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d+))?)?"
        + "(?:([Zz])|([+-])(\\d{2})(?::?(\\d{2}))?)?)?");

    private DateFromString() {
    }

    // Checks the operator's argument as MongoDB does when it parses the pipeline, and refuses
    // what the test server does not evaluate.
    static Document checked(Object argument) {
        if (!(argument instanceof Document spec)) {
            throw new MongoServerError(40540, "Location40540",
                NAME + " only supports an object as an argument, found: " + argument);
        }
        for (String key : spec.keySet()) {
            if (!ARGUMENTS.contains(key)) {
                throw new MongoServerError(40541, "Location40541", "Unrecognized argument to " + NAME + ": " + key);
            }
            if (key.equals("format") || key.equals("timezone")) {
                throw new MongoServerError(238, "NotImplemented",
                    "the test server evaluates " + NAME + " without '" + key + "' only");
            }
        }
        if (!spec.containsKey("dateString")) {
            throw new MongoServerError(40542, "Location40542", "Missing 'dateString' parameter to " + NAME);
        }
        if (mentionsVariable(spec)) {
            throw new MongoServerError(238, "NotImplemented",
                "the test server evaluates " + NAME + " over the document's fields only, not variables ($$)");
        }
        return spec;
    }

    private static boolean mentionsVariable(Object value) {
        if (value instanceof String text) {
            return text.startsWith("$$");
        }
        if (value instanceof Document document) {
            return document.values().stream().anyMatch(DateFromString::mentionsVariable);
        }
        return value instanceof Collection<?> list && list.stream().anyMatch(DateFromString::mentionsVariable);
    }

    // The operator's value for one document; the spec as checked() returned it.
    static Object evaluate(Document spec, Document document) {
        Object text = Expression.evaluateDocument(spec.get("dateString"), document);
        if (text == null || text instanceof Missing) {
            return spec.containsKey("onNull") ? Expression.evaluateDocument(spec.get("onNull"), document) : null;
        }
        try {
            if (!(text instanceof String string)) {
                throw new MongoServerError(CONVERSION_FAILURE, "ConversionFailure",
                    NAME + " requires that 'dateString' be a string, found: " + typeName(text) + " with value " + text);
            }
            return parse(string);
        } catch (MongoServerError e) {
            if (spec.containsKey("onError")) {
                return Expression.evaluateDocument(spec.get("onError"), document);
            }
            throw e;
        }
    }

    // The UTC date an ISO-8601 text names; fails with ConversionFailure on any other text.
    static Instant parse(String text) {
        Matcher m = ISO.matcher(text);
        if (m.matches()) {
            try {
                LocalDate date = LocalDate.of(number(m, 1), number(m, 2), number(m, 3));
                LocalTime time = m.group(4) == null ? LocalTime.MIDNIGHT
                    : LocalTime.of(number(m, 4), number(m, 5), number(m, 6), nanos(m.group(7)));
                ZoneOffset offset = m.group(9) == null ? ZoneOffset.UTC
                    : ZoneOffset.ofHoursMinutes(sign(m) * number(m, 10), sign(m) * number(m, 11));
                return date.atTime(time).toInstant(offset);
            } catch (DateTimeException e) {
                throw unparsable(text, e.getMessage());
            }
        }
        throw unparsable(text, "not an ISO-8601 date or date-time");
    }

    private static MongoServerError unparsable(String text, String why) {
        return new MongoServerError(CONVERSION_FAILURE, "ConversionFailure",
            "Error parsing date string '" + text + "'; " + why);
    }

    private static int number(Matcher m, int group) {
        return m.group(group) == null ? 0 : Integer.parseInt(m.group(group));
    }

    private static int sign(Matcher m) {
        return m.group(9).equals("-") ? -1 : 1;
    }

    // The fraction of a second, kept to the millisecond, in nanoseconds.
    private static int nanos(String fraction) {
        if (fraction == null) {
            return 0;
        }
        String millis = (fraction + "00").substring(0, 3);
        return Integer.parseInt(millis) * 1_000_000;
    }

    private static String typeName(Object value) {
        return value instanceof Collection<?> ? "array"
                                              : TYPES.getOrDefault(value.getClass(), value.getClass().getSimpleName());
    }
}
