// The link checks' program: it only has to link.
int main() { return 0; }
