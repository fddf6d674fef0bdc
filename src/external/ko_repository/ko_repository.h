/* The agent's repository library: its tables in the policy database.
 *
 * AGENT_REPOSITORIES lists the download sources of the agent (one row per
 * name: its URL, kind, whether it is enabled and its place in the order of
 * use); AGENT_REPOSITORY_SETTINGS holds named settings of the repository
 * list as a whole. */
#ifndef KO_EXTERNAL_KO_REPOSITORY_H
#define KO_EXTERNAL_KO_REPOSITORY_H

#ifdef __cplusplus
extern "C" {
#endif

struct ko_db_s;

/* Creates both tables when they do not exist, in one transaction (nested in
 * the caller's when one is open). 0, 1 for a null handle, or the code of the
 * database call that failed (nothing is then created). */
int ko_repository_db_create_schema(struct ko_db_s *db);

#ifdef __cplusplus
}
#endif

#endif /* KO_EXTERNAL_KO_REPOSITORY_H */
