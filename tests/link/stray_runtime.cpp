// Planted into a throwaway build of the library: a use of the C++ runtime (operator new[]),
// which the library's link must refuse. A constructor keeps it from being collected with
// unused sections; the global keeps the compiler from leaving the allocation out.
#include <new>

__attribute__((visibility("hidden"))) int *idcard_stray_block;

__attribute__((constructor)) static void idcard_plant_stray_use() {
    idcard_stray_block = new int[4];
}
