#ifndef PELVANTOR_UI_ENGINE_ENGINE_API_H
#define PELVANTOR_UI_ENGINE_ENGINE_API_H

/* The HTML engine's C interface. The program loads the engine library at run time and takes
 * everything through the one table that `qv_engine_get_api` returns, so the executable never
 * links WebKit and an engine of another version is refused instead of misread.
 *
 * Threads: every call runs on the GTK thread (the one that called `init`), except
 * `element_call`, `value_*`, `element_ref`/`element_release` and the video calls
 * `video_render`/`video_ref`/`video_release`, which any thread may make. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_ENGINE_API_VERSION 1u
#define QV_ENGINE_ENTRY "qv_engine_get_api"

typedef struct qv_value qv_value;
typedef struct qv_window qv_window;
typedef struct qv_element qv_element;
typedef struct qv_video qv_video;

typedef enum qv_value_kind {
  QV_UNDEFINED = 0,
  QV_NULL = 1,
  QV_BOOL = 2,
  QV_INT = 3,
  QV_FLOAT = 4,
  QV_TEXT = 5,
  QV_BYTES = 6,
  QV_ARRAY = 7,
  QV_MAP = 8,
  QV_ERROR = 9
} qv_value_kind;

/* Window creation flags. */
#define QV_WINDOW_TITLEBAR 0x02u
#define QV_WINDOW_RESIZEABLE 0x04u
#define QV_WINDOW_CONTROLS 0x10u
#define QV_WINDOW_MAIN 0x80u

/* Event groups of a handler's subscription mask. */
#define QV_EVENTS_BEHAVIOR 0x100u
#define QV_EVENTS_METHOD_CALL 0x200u
#define QV_EVENTS_SCRIPTING_METHOD_CALL 0x400u

/* Behaviour event codes of a video element. */
#define QV_VIDEO_INITIALIZED 209
#define QV_VIDEO_STARTED 210
#define QV_VIDEO_STOPPED 211
#define QV_VIDEO_BIND_RQ 212

/* The runtime-features option and its bits. */
#define QV_OPTION_SCRIPT_RUNTIME_FEATURES 8
#define QV_PIXELS_BGRA 1

/* What a handler's script call answers. */
#define QV_HANDLED 1
#define QV_NOT_HANDLED 0

/* The handler object a page's behaviour or a window is given. `object` is passed back to each
 * operation; `release` runs once when the engine lets go of the handler (the window closed). */
typedef struct qv_handler {
  void* object;
  uint32_t (*subscription)(void* object);
  void (*attached)(void* object, qv_element* element);
  void (*detached)(void* object, qv_element* element);
  /* A page called `name` with `argc` arguments. Answers QV_HANDLED with a new value in *result
   * (an error value makes the page's call throw an Error with its text) or QV_NOT_HANDLED. The
   * engine releases *result. Called whatever the subscription says. */
  int (*script_call)(void* object, qv_element* element, const char* name, size_t argc,
                     qv_value* const* argv, qv_value** result);
  /* A behaviour event; `phase` 0 is the bubbling phase. `video` is the destination of a bind
   * request (code 212) or NULL; the handler takes its own reference with video_ref. */
  int (*behavior_event)(void* object, qv_element* source, int phase, int code, qv_video* video);
  void (*release)(void* object);
} qv_handler;

/* What the engine asks of the program for one window. */
typedef struct qv_host {
  void* object;
  /* The page asked for the behaviour `name` on an element: fill *handler and answer 1, or 0
   * when the program has no such behaviour. */
  int (*attach_behavior)(void* object, const char* name, qv_handler* handler);
  void (*release)(void* object);
  /* The page asked for `url`, an application URL (app://page/...) other than the page itself and
   * the bridge's. Answers its bytes as a new value (released by the engine) or NULL, and the
   * engine then loads it as it would without a host: it holds none, so the load fails. NULL
   * operation: the same. */
  qv_value* (*load_data)(void* object, const char* url);
  /* The page can no longer be drawn: the process that renders it ended abnormally. */
  void (*graphics_failure)(void* object);
} qv_host;

/* Severity of a console message: 0 info, 1 warning, 2 error; subsystem e.g. "TIS", "DOM". */
typedef void (*qv_debug_callback)(void* user, int severity, const char* subsystem,
                                  const char* message);

/* The outcome of a page function call, on the GTK thread: the function's result, or NULL with
 * an error text. Either is released by the engine after the callback returns. */
typedef void (*qv_call_done)(void* user, const qv_value* result, const char* error);

typedef struct qv_engine_api {
  uint32_t version;
  uint32_t size; /* sizeof(qv_engine_api) of the engine */

  /* Starts GTK and the web context on the calling thread, which becomes the GTK thread.
   * Answers 0 on success, else -1 with a reason in `error` (at most error_size bytes). */
  int (*init)(char* error, size_t error_size);
  int (*set_option)(int option, intptr_t value);
  void (*set_debug_callback)(qv_debug_callback callback, void* user);
  void (*run_main_loop)(void);
  void (*quit_main_loop)(void);

  /* Values. Every value made or handed out must be released with value_release. */
  qv_value* (*value_undefined)(void);
  qv_value* (*value_null)(void);
  qv_value* (*value_bool)(int b);
  qv_value* (*value_int)(int32_t i);
  qv_value* (*value_float)(double d);
  qv_value* (*value_text)(const char* utf8, size_t size);
  qv_value* (*value_bytes)(const uint8_t* data, size_t size);
  qv_value* (*value_array)(void);
  qv_value* (*value_map)(void);
  qv_value* (*value_error)(const char* utf8, size_t size);
  qv_value* (*value_copy)(const qv_value* v);
  void (*value_release)(qv_value* v);
  qv_value_kind (*value_kind)(const qv_value* v);
  /* Reads fail (answer -1) on a value of another kind. The text pointer lives as the value. */
  int (*value_get_bool)(const qv_value* v, int* out);
  int (*value_get_int)(const qv_value* v, int32_t* out);
  int (*value_get_float)(const qv_value* v, double* out);
  int (*value_get_text)(const qv_value* v, const char** utf8, size_t* size);
  int (*value_get_bytes)(const qv_value* v, const uint8_t** data, size_t* size);
  size_t (*value_count)(const qv_value* v);
  /* Borrowed element of an array, NULL past the end. */
  const qv_value* (*value_at)(const qv_value* v, size_t index);
  /* Copies `item` in; an index equal to the count appends. Answers -1 on a wrong kind or index. */
  int (*value_set_at)(qv_value* array, size_t index, const qv_value* item);
  int (*value_set_key)(qv_value* map, const char* key, const qv_value* item);
  /* The JSON form of a value (undefined shows as "undefined"); free with text_free. */
  char* (*value_debug_text)(const qv_value* v);
  void (*text_free)(char* text);

  /* Windows. `flags` are the QV_WINDOW_* bits; NULL with an error logged when GTK can not. */
  qv_window* (*window_create)(uint32_t flags);
  void (*window_destroy)(qv_window* w);
  void (*window_set_title)(qv_window* w, const char* utf8);
  void (*window_set_host)(qv_window* w, const qv_host* host);
  /* A handler for the window itself (a page without an element of its own calls it). */
  void (*window_attach_handler)(qv_window* w, const qv_handler* handler);
  /* Loads `html` (UTF-8) as the page at `base_url`; only that one load is allowed in the view. */
  int (*window_load_html)(qv_window* w, const char* html, size_t size, const char* base_url);
  void (*window_show)(qv_window* w);
  void (*window_hide)(qv_window* w);
  /* The page's root element, with a reference of the caller's own; NULL before the page loaded. */
  qv_element* (*window_root)(qv_window* w);

  /* Elements, reference-counted. */
  qv_element* (*element_ref)(qv_element* e);
  void (*element_release)(qv_element* e);
  /* Queues a call of the page function `name` (the element's own method when it has one, else
   * the page's global function) with copies of the arguments. Calls run in the order they were
   * made, from whatever thread; after the page is gone they are dropped (answer -1). */
  int (*element_call)(qv_element* e, const char* name, size_t argc, const qv_value* const* argv,
                      qv_call_done done, void* user);
  /* The element's last reported size in pixels; -1 when the page has not reported one. */
  int (*element_size)(qv_element* e, int* width, int* height);
  /* A stable text naming the element, for logs; free with text_free. */
  char* (*element_describe)(qv_element* e);

  /* Video destinations, reference-counted. */
  qv_video* (*video_ref)(qv_video* v);
  void (*video_release)(qv_video* v);
  /* (Re)starts streaming at width × height in `layout` (QV_PIXELS_BGRA); 0 on success. */
  int (*video_start)(qv_video* v, int width, int height, int layout);
  /* Hands over one frame (copied before the call returns); -1 when the size is not the started
   * one or the destination is gone. The newest frame is painted; older undrawn ones count as
   * dropped. */
  int (*video_render)(qv_video* v, const uint8_t* pixels, size_t stride, int width, int height);
  /* Frames handed over, painted and dropped since start. */
  void (*video_counts)(qv_video* v, uint64_t* rendered, uint64_t* painted, uint64_t* dropped);
} qv_engine_api;

typedef const qv_engine_api* (*qv_engine_get_api_fn)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif
