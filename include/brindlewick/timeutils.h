/* Current time and UTC timestamps for product metadata. */
#ifndef BRINDLEWICK_TIMEUTILS_H
#define BRINDLEWICK_TIMEUTILS_H

#include "export.h"

BW_BEGIN_C_DECLS

/* Returns the current time as seconds since 1970-01-01T00:00:00Z, with
 * sub-second precision. */
BW_EXTERN double time_now(void);

/* Returns t (seconds since 1970) in the ISO 8601 basic form
 * "YYYYMMDDThhmmssZ" for zone 'G' (UTC) or "YYYYMMDDThhmmss" in local time
 * for any other zone letter. The text is the caller's to read until the
 * next call of either formatter on the same thread; it returns null when t
 * cannot be represented as a calendar time. */
BW_EXTERN const char *format_time_compact(double t, char zone);

/* As format_time_compact, in the extended form with milliseconds:
 * "YYYY-MM-DDThh:mm:ss.sssZ" for zone 'G'. */
BW_EXTERN const char *format_time_iso(double t, char zone);

BW_END_C_DECLS

#endif
