// Feature and match files this process could not write. Their writers count
// each failure; a run whose only product they are (matching without a
// reconstruction) reads the count to tell whether it succeeded, and a run
// that would read its matches back from the files to tell whether they
// hold what it matched. Any thread.
#ifndef KORV_FOUNDATION_UNWRITTENFILES_H_
#define KORV_FOUNDATION_UNWRITTENFILES_H_

namespace unwritten_files {

void CountCacheFile();
int CacheFiles();

}  // namespace unwritten_files

#endif  // KORV_FOUNDATION_UNWRITTENFILES_H_
