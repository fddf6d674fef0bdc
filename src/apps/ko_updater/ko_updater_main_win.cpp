// The updater's entry point: a windowed program that makes no window. It
// reads the narrow command line of the C run-time, prints to the standard
// output it inherited, and exits with the run's code (0 when there was
// nothing to do or the update succeeded).
#include <windows.h>

#include <cstdlib>

#include "apps/ko_updater/ko_updater.h"
#include "apps/ko_updater/ko_updater_service_win.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return ko_updater_run(__argc, __argv, ko_updater_windows_service_control());
}
