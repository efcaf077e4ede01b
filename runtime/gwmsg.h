/* placeholder: filled by its module */
#ifndef TESSALD_RUNTIME_GWMSG_H
#define TESSALD_RUNTIME_GWMSG_H
#endif
