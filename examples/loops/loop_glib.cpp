// A GLib main loop drives the main-thread loop: g_unix_fd_add watches
// Application->WakeFd() and calls ProcessMessages whenever work waits.
// The stream and its two runs: LoopJob.h.
#include <glib-unix.h>
#include <glib.h>

#include "LoopJob.h"

namespace {
gboolean WakeFdReadable(gint, GIOCondition, gpointer Job) {
  static_cast<TLoopJob*>(Job)->OnWakeFd();
  return G_SOURCE_CONTINUE;  // G_SOURCE_REMOVE would stop watching the descriptor
}
gboolean WatchdogFired(gpointer Job) {
  static_cast<TLoopJob*>(Job)->Abandon();
  return G_SOURCE_REMOVE;
}
}  // namespace

int main() {
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  TLoopJob Job("glib", [Loop] { g_main_loop_quit(Loop); });

  // GLib only watches the descriptor; the application owns it: never read or
  // close it. Removing the source leaves it open.
  const guint Watch = g_unix_fd_add(Application->WakeFd(), G_IO_IN, &WakeFdReadable, &Job);
  const guint Watchdog = g_timeout_add_seconds(20, &WatchdogFired, &Job);

  Job.Begin();
  g_main_loop_run(Loop);
  g_source_remove(Watch);
  if (GSource* W = g_main_context_find_source_by_id(nullptr, Watchdog)) g_source_destroy(W);
  g_main_loop_unref(Loop);
  return Job.End();
}
