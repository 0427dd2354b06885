// lumenwatchctl's entry: asks and tells the running lumenwatch daemon over
// its bus service (src/ctl/ctl.hpp).
#include "ctl/ctl.hpp"

int main(int argc, char** argv) { return ctl::Main(argc, argv, LUMENWATCH_VERSION); }
