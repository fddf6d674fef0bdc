/* Compiled as C99 together with one translation unit per public header. */
int main(void) {
  return 0;
}
