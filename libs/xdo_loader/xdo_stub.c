/* A stand-in libxdo for tests, built in three variants: complete, without the required
   xdo_send_keysequence_window (XDO_STUB_NO_SEND), without the optional xdo_get_window_size
   (XDO_STUB_NO_SIZE). Its context is a static marker; its input state is 0x45. */

typedef struct xdo_stub_context {
  int marker;
} xdo_stub_context;

static xdo_stub_context context = {42};

void* xdo_new(const char* display) {
  (void)display;
  return &context;
}

void xdo_free(void* xdo) { (void)xdo; }

#ifndef XDO_STUB_NO_SEND
int xdo_send_keysequence_window(const void* xdo, unsigned long window, const char* keys,
                                unsigned int delay) {
  (void)xdo;
  (void)window;
  (void)keys;
  (void)delay;
  return 0;
}
#endif

unsigned int xdo_get_input_state(const void* xdo) {
  (void)xdo;
  return 0x45;
}

#ifndef XDO_STUB_NO_SIZE
int xdo_get_window_size(const void* xdo, unsigned long window, unsigned int* width,
                        unsigned int* height) {
  (void)xdo;
  (void)window;
  *width = 640;
  *height = 480;
  return 0;
}
#endif
