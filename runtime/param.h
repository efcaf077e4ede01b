/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_PARAM_H
#define TESSALD_RUNTIME_PARAM_H
#endif
