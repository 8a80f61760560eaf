// vesk_llms.postprocessing.tagsmith: label normaliser.
#include "convert.hpp"
#include "function.hpp"

namespace {

PyModuleDef_Slot tagsmith_slots[] = {
    {0, nullptr},
};

PyModuleDef tagsmith_def = {
    PyModuleDef_HEAD_INIT, "tagsmith", nullptr, 0, nullptr, tagsmith_slots,
    nullptr,               nullptr,    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tagsmith(void) { return PyModuleDef_Init(&tagsmith_def); }
