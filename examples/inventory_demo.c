/* The configurator's host inventory from a plain C program: every section
 * of this host's system properties, its network interfaces, and a product
 * scan of a registry tree made in a temporary folder. */
#include "inventory_demo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ko/ko_net_interface.h>
#include <ko/ko_registry_store.h>
#include <ko/ko_system_property.h>

#include "example_check.h"

/* Prints a host's system properties and then a product scan of a registry tree built for the
   purpose. demo_inventory creates and scans one property object, lends it to print_host, which
   reads each section through pointers obtained from it, and releases it before going on to
   demo_registry. That second half builds a throwaway folder tree, points KO_SYSROOT at it while a
   registry store exists, lists what the store found and removes the tree again. */
static void print_host(ko_system_property_t *host) {
  const ko_system_property_cpu_t *cpu = ko_system_property_cpu_get(host, 0);
  const ko_system_property_memory_t *memory = ko_system_property_memory_get(host, 0);
  const ko_system_property_os_t *os = ko_system_property_os_get(host, 0);
  const ko_system_property_misc_t *misc = ko_system_property_misc_get(host, 0);
  const ko_system_property_disk_t *disk = ko_system_property_disk_get(host, 0);
  const ko_system_property_network_t *network = ko_system_property_network_get(host, 0);
  const ko_system_property_cluster_t *cluster = ko_system_property_cluster_get(host, 0);
  const ko_system_property_hardware_t *hw = ko_system_property_hardware_get(host, 0);
  int i = 0;

  printf("  processor   %s, %s MHz, %s logical\n", cpu->model, cpu->speed, cpu->count);
  printf("  memory      %s bytes, %s free\n", memory->total, memory->free);
  printf("  system      %s %s (%s), kernel %s.%s, 64-bit %s\n", os->name, os->version, os->type,
         os->version, os->service_pack, os->is_64bit);
  printf("  release     %s (distribution code %d)\n", os->distribution, os->distribution_code);
  printf("  names       computer %s, host %s, domain %s\n", misc->computer_name, misc->host_name,
         misc->domain_name);
  printf("  users       %s\n", misc->user_names);
  printf("  time        %s, zone %s, bias %s min, language %s, portable %s\n", misc->system_time,
         misc->time_zone, misc->time_zone_bias, misc->lang_id, misc->is_portable);
  printf("  disks       %s file systems, %s MB, %s MB free\n", disk->count, disk->total,
         disk->free);
  /* The count arrives as text, so atoi turns it into the loop bound, and text that is not a number
     gives 0 rows. At most four file systems are listed: a count of "7" prints indexes 0 to 3,
     while the line above still shows 7. */
  for (i = 0; disk->file_systems != NULL && i < atoi(disk->count) && i < 4; ++i) {
    printf("              %-24s %12s MB %12s MB free\n", disk->file_systems[i].name,
           disk->file_systems[i].total, disk->file_systems[i].free);
  }
  /* The interface list is followed only when the section was collected; otherwise the fallback
     line is printed and no network pointer is touched. */
  if (network->collected) {
    const ko_net_interface_t *n = network->interfaces->first;
    printf("  network     %s (%s), mask %s, MAC %s, name %s\n", network->address,
           network->expanded_address, network->subnet_mask, network->mac_text, network->fqdn);
    for (; n != NULL; n = n->next) {
      const ko_address_info_t *a = n->first_address;
      printf("              %-12s index %u:", n->name, (unsigned)n->index);
      for (; a != NULL; a = a->next) printf(" %s", a->address);
      printf("\n");
    }
  } else {
    printf("  network     no address on this host\n");
  }
  printf("  cluster     state %s\n", cluster->state);
  printf("  hardware    %s %s, serial %s, uuid %s\n", hw->manufacturer, hw->model, hw->serial,
         hw->uuid);
}

static int write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f == NULL) return 1;
  fputs(text, f);
  /* The text is buffered, so a full disk may show up only when fclose flushes it; that is why its
     result decides success. */
  return fclose(f) != 0;
}

/* A registry tree with the agent and one message-bus product. */
static int make_registry(const char *root) {
  char path[512];
  /* Parents come before children, because mkdir creates one level at a time and the first failure
     ends the function. */
  static const char *const folders[] = {"/etc", "/etc/ko.d", "/etc/ko.d/ORXAGENT3000",
                                        "/etc/ko.d/EXAMPLE1000"};
  size_t i;
  for (i = 0; i < sizeof folders / sizeof folders[0]; ++i) {
    snprintf(path, sizeof path, "%s%s", root, folders[i]);
    if (mkdir(path, 0700) != 0) return 1;
  }
  snprintf(path, sizeof path, "%s/etc/ko.d/ORXAGENT3000/config.xml", root);
  if (write_file(path,
                 "<Configuration><DataPath>/var/example</DataPath>"
                 "<InstallPath>/opt/example</InstallPath></Configuration>") != 0) {
    return 1;
  }
  snprintf(path, sizeof path, "%s/etc/ko.d/EXAMPLE1000/config.xml", root);
  return write_file(path,
                    "<Configuration><ProductName>Example Product</ProductName>"
                    "<UseIpc>1</UseIpc><Version>1.0</Version></Configuration>");
}

static int demo_registry(void) {
  /* mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
     pointer to a literal. */
  char root[] = "/tmp/ko_example_registry_XXXXXX";
  char command[128];
  ko_registry_store_t *store = NULL;
  ko_application_t *app = NULL;
  int rc = 0;

  if (mkdtemp(root) == NULL) return 1;
  /* A failure here does not return: rc skips the scan below, and control still reaches the removal
     of a half-built tree. */
  if (make_registry(root) != 0) {
    fprintf(stderr, "cannot make the registry tree in %s\n", root);
    rc = 1;
  }
  /* Set before the store is created and unset after its release, so the variable covers the
     store's whole life and does not leak into later demos of this process. */
  setenv("KO_SYSROOT", root, 1);
  if (rc == 0 && ko_registry_store_create(&store) == KO_OK) {
    rc = ko_registry_store_scan(store);
    printf("application registry (a tree in %s): scan answered %d\n", root, rc);
    printf("  agent       install %s, data %s\n", ko_registry_store_get_agent_install_path(store),
           ko_registry_store_get_agent_data_path(store));
    /* The previous application is the cursor: NULL asks for the first one, and a NULL answer ends
       the walk. */
    while ((app = ko_registry_store_get_next_application(store, app)) != NULL) {
      /* A product name may be absent; the comma and the name are then both left out, so NULL never
         reaches printf. */
      const char *name = ko_application_get_product_name(app);
      printf("  %-13s method %d, required services %lld%s%s\n", ko_application_get_software_id(app),
             ko_application_get_integration_method(app),
             (long long)ko_application_get_required_services_flag(app), name ? ", " : "",
             name ? name : "");
    }
    ko_registry_store_release(store);
  }
  unsetenv("KO_SYSROOT");
  /* The 31-character root and the 9 characters around it need 40 of the 128 bytes. The quotes keep
     the path a single shell word. */
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  /* A failed removal turns even a successful scan into a failure. */
  if (system(command) != 0) rc = 1;
  return rc;
}

int demo_inventory(void) {
  ko_system_property_t *host = NULL;

  printf("host inventory\n");
  CHECK(ko_system_property_create(&host, NULL, NULL));
  /* A failed scan is reported but not fatal, so the sections are printed either way. */
  if (ko_system_property_scan(host) != KO_OK) printf("  (some sections could not be collected)\n");
  print_host(host);
  {
    /* The address check compares expanded texts. */
    const ko_system_property_network_t *network = ko_system_property_network_get(host, 0);
    if (network->collected) {
      printf("  address check of %s answers %d\n", network->expanded_address,
             ko_system_property_network_is_ipexist(host, network->expanded_address));
    }
  }
  /* Released only now because the section pointers used above and in print_host were obtained from
     this object. */
  ko_system_property_release(host);
  return demo_registry();
}
