#include <RGSupport/PlistCodec.h>
int main() { return 0; }
