// Process entry: settings, start-up steps, route table, then serve until killed.
#include <cstdio>

int main() { return 0; }
