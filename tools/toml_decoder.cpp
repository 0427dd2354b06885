// Placeholder until the TOML reader lands.
int main() { return 1; }
