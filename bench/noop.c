/* noop - a program that does nothing: the start cost of a static program. */
int main(void) { return 0; }
