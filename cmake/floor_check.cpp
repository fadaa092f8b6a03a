// The program every floor is linked into on its own (see floors.cmake): only
// the link matters, it is never run.
int main() { return 0; }
