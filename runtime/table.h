/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_TABLE_H
#define TESSALD_RUNTIME_TABLE_H
#endif
