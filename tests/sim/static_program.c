/* A statically linked program: no library can be preloaded into it. Exits 5. */
int main(void) { return 5; }
