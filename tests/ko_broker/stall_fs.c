/* A file system that stalls root, for the peer check tests: one folder
 * holding two read-only files (a program and its signature file, copied
 * into memory at start), all owned by an ordinary user, served to that user
 * while every request of uid 0 waits until the test lets go. It is what a
 * user's own FUSE daemon can do to a root process that opens, looks at or
 * reads the user's files on a mount made with allow_other.
 *
 *   ko_broker_test_stall_fs <mount point> <uid> <gid> <program> <signature>
 *       [hold|pass]
 *
 * It mounts as root, then runs as uid:gid (as the user's own daemon would)
 * and prints "mounted". With "hold" (the default) requests of uid 0 wait
 * from the start, with "pass" only after SIGUSR2 ("hold on"); with
 * "holdsig" only their reads of the signature file wait; after SIGHUP
 * ("hold flush") only their flushes wait, which the kernel sends when a
 * descriptor of a file is closed. Each request that waits prints "holding
 * <operation> from uid 0" once it waits. SIGUSR1 lets every request go from
 * then on ("released"); SIGTERM lets go and ends the daemon, which leaves
 * the mount to be detached by root. Attributes and names are never cached
 * by the kernel, so every look reaches the daemon. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fuse_lowlevel.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRoot = 1, kProgram = 2, kSignature = 3 };

struct file {
  const char *name;
  char *data;
  size_t size;
  mode_t mode;
};

static struct file files[4];
static uid_t owner;
static gid_t group;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t let_go = PTHREAD_COND_INITIALIZER;
enum { kPass, kHoldAll, kHoldFlush, kHoldSignatureRead };
static int holding = kHoldAll;

static void say(const char *line) {
  printf("%s\n", line);
  fflush(stdout);
}

static int held(const char *operation) {
  return holding == kHoldAll || (holding == kHoldFlush && strcmp(operation, "flush") == 0) ||
         (holding == kHoldSignatureRead && strcmp(operation, "signature read") == 0);
}

/* Waits while requests of uid 0 are held. */
static void pass_gate(fuse_req_t req, const char *operation) {
  if (fuse_req_ctx(req)->uid != 0) return;
  pthread_mutex_lock(&lock);
  if (held(operation)) {
    printf("holding %s from uid 0\n", operation);
    fflush(stdout);
  }
  while (held(operation)) pthread_cond_wait(&let_go, &lock);
  pthread_mutex_unlock(&lock);
}

static int attributes_of(fuse_ino_t ino, struct stat *st) {
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_uid = owner;
  st->st_gid = group;
  if (ino == kRoot) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (ino != kProgram && ino != kSignature) return ENOENT;
  st->st_mode = S_IFREG | files[ino].mode;
  st->st_nlink = 1;
  st->st_size = (off_t)files[ino].size;
  return 0;
}

static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  pass_gate(req, "lookup");
  struct fuse_entry_param e;
  memset(&e, 0, sizeof e);
  for (fuse_ino_t ino = kProgram; ino <= kSignature; ++ino) {
    if (parent != kRoot || strcmp(name, files[ino].name) != 0) continue;
    e.ino = ino;
    attributes_of(ino, &e.attr);
    fuse_reply_entry(req, &e);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)fi;
  pass_gate(req, "getattr");
  struct stat st;
  const int rc = attributes_of(ino, &st);
  if (rc != 0)
    fuse_reply_err(req, rc);
  else
    fuse_reply_attr(req, &st, 0.0);
}

static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  pass_gate(req, "open");
  if (ino != kProgram && ino != kSignature)
    fuse_reply_err(req, EISDIR);
  else if ((fi->flags & O_ACCMODE) != O_RDONLY)
    fuse_reply_err(req, EROFS);
  else
    fuse_reply_open(req, fi);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  (void)fi;
  pass_gate(req, ino == kSignature ? "signature read" : "read");
  if (ino != kProgram && ino != kSignature) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  const struct file *f = &files[ino];
  if ((size_t)off >= f->size) {
    fuse_reply_buf(req, NULL, 0);
    return;
  }
  const size_t left = f->size - (size_t)off;
  fuse_reply_buf(req, f->data + off, size < left ? size : left);
}

static void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  (void)fi;
  pass_gate(req, "flush");
  fuse_reply_err(req, 0);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi) {
  (void)fi;
  pass_gate(req, "readdir");
  if (ino != kRoot) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  char buf[512];
  size_t used = 0;
  const char *names[] = {".", "..", files[kProgram].name, files[kSignature].name};
  const fuse_ino_t inos[] = {kRoot, kRoot, kProgram, kSignature};
  for (off_t i = off; i < 4; ++i) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = inos[i];
    const size_t need = fuse_add_direntry(req, buf + used, sizeof buf - used, names[i], &st, i + 1);
    if (need > sizeof buf - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf, used < size ? used : size);
}

static const struct fuse_lowlevel_ops ops = {
    .lookup = op_lookup,
    .getattr = op_getattr,
    .open = op_open,
    .read = op_read,
    .flush = op_flush,
    .readdir = op_readdir,
};

static int load(struct file *f, const char *name, const char *path, mode_t mode) {
  FILE *in = fopen(path, "rb");
  if (in == NULL) return -1;
  size_t capacity = 1 << 20;
  f->data = malloc(capacity);
  f->size = 0;
  size_t n;
  while (f->data != NULL && (n = fread(f->data + f->size, 1, capacity - f->size, in)) > 0) {
    f->size += n;
    if (f->size == capacity) f->data = realloc(f->data, capacity *= 2);
  }
  fclose(in);
  f->name = name;
  f->mode = mode;
  return f->data != NULL ? 0 : -1;
}

static void *signals(void *arg) {
  sigset_t *set = arg;
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) != 0) continue;
    pthread_mutex_lock(&lock);
    holding = sig == SIGUSR2 ? kHoldAll : sig == SIGHUP ? kHoldFlush : kPass;
    pthread_cond_broadcast(&let_go);
    say(holding == kHoldAll ? "hold on" : holding == kHoldFlush ? "hold flush" : "released");
    pthread_mutex_unlock(&lock);
    if (sig == SIGTERM) _exit(0);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 6) return 2;
  owner = (uid_t)strtoul(argv[2], NULL, 10);
  group = (gid_t)strtoul(argv[3], NULL, 10);
  holding = argc < 7                          ? kHoldAll
            : strcmp(argv[6], "pass") == 0    ? kPass
            : strcmp(argv[6], "holdsig") == 0 ? kHoldSignatureRead
                                              : kHoldAll;
  if (load(&files[kProgram], "peer", argv[4], 0755) != 0 ||
      load(&files[kSignature], "ko_msgbus_auth.sig", argv[5], 0644) != 0) {
    say("cannot read the files");
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, NULL);

  char *fuse_argv[] = {argv[0], "-oallow_other,fsname=ko_stall_fs,subtype=ko_stall_fs", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(2, fuse_argv);
  struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
  if (se == NULL || fuse_session_mount(se, argv[1]) != 0) {
    say("cannot mount");
    return 1;
  }
  if (setgroups(0, NULL) != 0 || setgid(group) != 0 || setuid(owner) != 0) {
    say("cannot become the user");
    return 1;
  }
  pthread_t thread;
  if (pthread_create(&thread, NULL, signals, &set) != 0) return 1;
  say("mounted");
  /* Several threads: a held request of root must not hold the owner's. */
  fuse_session_loop_mt(se, 0);
  return 0;
}
