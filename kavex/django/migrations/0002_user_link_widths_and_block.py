from django.conf import settings
from django.db import migrations, models


class Migration(migrations.Migration):
    dependencies = [
        ("kavex_django", "0001_user_link"),
        migrations.swappable_dependency(settings.AUTH_USER_MODEL),
    ]

    operations = [
        migrations.AlterField(
            model_name="userlink",
            name="organization_id",
            field=models.CharField(max_length=320),
        ),
        migrations.AlterField(
            model_name="userlink",
            name="kavex_id",
            field=models.CharField(max_length=320),
        ),
        migrations.AlterField(
            model_name="userlink",
            name="user",
            field=models.OneToOneField(
                on_delete=models.deletion.CASCADE,
                related_name="kavex_user_link",
                to=settings.AUTH_USER_MODEL,
            ),
        ),
        migrations.AddField(
            model_name="userlink",
            name="deactivated_by_mirror",
            field=models.BooleanField(default=False),
        ),
    ]
