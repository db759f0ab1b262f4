/* A window that covers the screen and changes colour on every button press,
 * for the click-to-picture benchmark. For each press it prints one line:
 *   press <n> <event arrival, CLOCK_REALTIME ms> <painted and synced, ms> <rgb hex>
 * so the benchmark can split the time from the browser's click to the new
 * colour on its canvas at the X server.
 *
 *   click_target            (uses $DISPLAY)
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <time.h>

static double nowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(void) {
  Display* dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fprintf(stderr, "click_target: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  unsigned w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  /* Colours far apart in every channel, so that video compression cannot
   * make one look like another. */
  static const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
  const int ncolours = sizeof colours / sizeof colours[0];
  XSetWindowAttributes attrs;
  attrs.override_redirect = True;
  attrs.background_pixel = colours[0];
  attrs.event_mask = ButtonPressMask | ExposureMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, CopyFromParent,
                             InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  printf("ready %ux%u %06lx\n", w, h, colours[0]);
  fflush(stdout);
  int n = 0;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != ButtonPress) continue;
    double arrived = nowMs();
    ++n;
    unsigned long c = colours[n % ncolours];
    XSetWindowBackground(dpy, win, c);
    XClearWindow(dpy, win);
    XSync(dpy, False);
    printf("press %d %.3f %.3f %06lx\n", n, arrived, nowMs(), c);
    fflush(stdout);
  }
}
