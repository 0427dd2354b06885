// A stand-in `openrgb` for the benchmarks: does nothing and exits 0, so a run
// costs only the process start and exit.
int main() { return 0; }
