// zentdb6_frame.cpp - zentdb6's values for the shared service frame.
#include "server/zentdb6_frame.h"

#include "server/server_main.h"
#include "server/server_testing.h"

namespace {

// The server that service_frame_main runs. service_frame_set_server replaces it, and
// service_frame_main copies its three functions at each call, so a replacement must come before
// that call.
ServiceServer g_server = {server_main, server_stop_request, win32_server_atexit};

}  // namespace

void service_frame_set_server(const ServiceServer& server) { g_server = server; }

int service_frame_main(int argc, char** argv) {
  // The braces value-initialise every field that is not set below.
  ServiceProgram program{};
  program.default_name = kDefaultServiceName;
  program.letter = 'D';
  program.main = g_server.main;
  program.stop_request = g_server.stop_request;
  program.atexit = g_server.atexit;
  program.stop_loop = true;
  program.shutdown_text = kShutdownTimeoutText;
  return service_frame_run_program(program, argc, argv);
}
