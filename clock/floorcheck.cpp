// Links one floor's library whole against the floors below it only.
int main() { return 0; }
