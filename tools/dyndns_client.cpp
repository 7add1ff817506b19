// Keeps dynamic-DNS host names pointing at the network's public address, on
// its own beside the camera application (which runs the same client from its
// DDNS monitor). Options: dyndns_client --help. The exit status is 0 or the
// client's error code (80 unknown option, 81 missing argument, 114 input-file
// line too long, 72 update refused, ...). IPCAM_ROOT moves the default input file.
#include "dyndns.h"

int main(int argc, char **argv) { return dyn_dns_main(argc, argv); }
