/* The messaging bridge between the New Outlook reader and Outlook's framework HxCore: the few
 * things the reader does with the Objective-C runtime and Foundation, as plain C. On macOS a thin
 * adapter over the runtime implements it; on Linux the stand-in framework (sim/hxcore) exports
 * these functions from its HxCore binary. hx_framework.h wraps it for C++.
 *
 * Not thread-safe: the reader drives it from one thread. */
#ifndef TAVRIN_HX_BRIDGE_H
#define TAVRIN_HX_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An Objective-C object or class. A handle once given out stays valid for the rest of the
 * process: the reader process is short-lived, and the macOS adapter keeps one autorelease pool
 * open for the whole read. */
typedef struct hx_object hx_object;

typedef enum hx_kind {
  HX_NIL = 0,
  HX_INTEGER, /* any integer type of the method's signature; NSNumber */
  HX_BOOLEAN, /* BOOL */
  HX_TEXT,    /* NSString, as UTF-8 */
  HX_BYTES,   /* NSData */
  HX_DATE,    /* NSDate, as seconds since 1970 */
  HX_OBJECT   /* any other object, and classes */
} hx_kind;

typedef struct hx_value {
  hx_kind kind;
  int64_t integer;   /* HX_INTEGER; HX_BOOLEAN as 0 or 1 */
  double seconds;    /* HX_DATE */
  const char* data;  /* HX_TEXT (UTF-8, not NUL-terminated) and HX_BYTES */
  size_t size;
  hx_object* object; /* HX_OBJECT */
} hx_value;

typedef struct hx_method {
  const char* selector;
  const char* types; /* Objective-C type encoding, for example "v@:@" */
} hx_method;

/* Loads the framework bundle at `path` (NSBundle bundleWithPath:, then load); its classes exist
 * from then on. 0 on success. */
int hx_load_bundle(const char* path);

/* The class named `name`, or NULL when the runtime has none. */
hx_object* hx_class_named(const char* name);

/* Writes up to `capacity` class-method selector names of `cls` to `names` and returns how many
 * there are. The names stay valid for the rest of the process. */
size_t hx_class_method_names(hx_object* cls, const char** names, size_t capacity);

/* Defines the class `name`, a subclass of `superclass`, with `methods` that do nothing and return
 * nothing. 0 on success; fails when the class exists already. */
int hx_define_inert_class(const char* name, const char* superclass, const hx_method* methods,
                          size_t count);

/* Sends `selector` to `receiver` (a class or an instance) with `arguments`, converted to the
 * method's parameter types: HX_TEXT becomes an NSString, HX_BYTES an NSData, HX_DATE an NSDate
 * (dateWithTimeIntervalSince1970:), HX_INTEGER and HX_BOOLEAN the parameter's integer type.
 * The result is converted likewise: NSString, NSData, NSDate and NSNumber results become HX_TEXT,
 * HX_BYTES, HX_DATE and HX_INTEGER (HX_BOOLEAN for a boolean number); nil and void give HX_NIL;
 * primitive results give HX_INTEGER or HX_BOOLEAN; other objects HX_OBJECT. The data of a result
 * stays valid until the next hx_send. 0 on success; otherwise hx_last_error says why (the
 * receiver does not respond to the selector, the arguments do not fit, the method raised). */
int hx_send(hx_object* receiver, const char* selector, const hx_value* arguments, size_t count,
            hx_value* result);

/* Why the last failing call failed. */
const char* hx_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_HX_BRIDGE_H */
