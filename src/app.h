// sipagent module app.
#ifndef SRC_APP_H
#define SRC_APP_H

#endif
