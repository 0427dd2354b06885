// lumenwatch: switches the desktop's LED lighting with the display.
int main() { return 0; }
