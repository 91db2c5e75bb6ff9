// The distribution exerciser; its check cases arrive with the send side.
int main() { return 0; }
