// IMPORT - the program; the reader is po_import.
#include "po_import.h"

int main(int argc, char** argv) { return poImportMain(argc, argv); }
